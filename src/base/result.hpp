// What an operation that can fail gives back: its value, or the cause of its failure as a person
// reads it ("cannot open /var/lib/thornwall/failures.journal: Permission denied"). One type for
// the whole daemon and the engine's insides, in place of booleans with out-strings, thrown
// strings and errno left for the caller to find.
//
//   result<int> port = parse_port(text);
//   if (!port) return status::failed("listen: " + port.cause());
//   use(*port);
//
// status is the result of an operation with no value. Both are cheap to move and carry no cause
// when they succeed. [[nodiscard]]: a failure is never dropped by accident.
#ifndef THORNWALL_SRC_BASE_RESULT_HPP
#define THORNWALL_SRC_BASE_RESULT_HPP

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace quorvan {

class [[nodiscard]] status {
 public:
  status() = default;  // success
  static status ok() { return {}; }
  static status failed(std::string cause) {
    status s;
    s.cause_ = std::move(cause);
    s.failed_ = true;
    return s;
  }
  // what: what was being done ("cannot open PATH"); the cause is what followed, errno's text.
  static status from_errno(const std::string& what, int error = errno) {
    return failed(what + ": " + std::strerror(error));
  }

  bool is_ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  // Empty on success.
  const std::string& cause() const { return cause_; }
  // The same failure, with what the caller was doing in front of its cause.
  status within(const std::string& what) const {
    return failed_ ? failed(what + ": " + cause_) : status();
  }

 private:
  std::string cause_;
  bool failed_ = false;
};

template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as std::optional's
  result(status failure) : failure_(std::move(failure)) {  // NOLINT: so does a failure
    if (failure_.is_ok()) failure_ = status::failed("no value and no cause");
  }

  bool is_ok() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  const std::string& cause() const { return failure_.cause(); }
  // The failure alone, to pass on: result<U> or status.
  const status& failure() const { return failure_; }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  status failure_;
};

}  // namespace quorvan

#endif  // THORNWALL_SRC_BASE_RESULT_HPP
