// Entries signed with the fleet's secret, so that nobody who can only reach Redis (or sits between
// a host and Redis) can ban or lift an address on the fleet's hosts. With [share] key_file, each
// stream entry carries two fields more: "at", Redis's clock in milliseconds when the sender wrote
// it, and "sig", the HMAC-SHA256 (OpenSSL's) of its kind, its fields and at, in hex. A member of
// the in-force set carries the signature of its fields and its expiry on a line of its own.
//
// A receiver with the key takes an entry only when its signature holds, its at lies within
// max_age of the time in its stream id (Redis's clock when it was added: an entry added again
// later is refused), and its signature was not seen before within that span (replay_guard).
// What the signature does not stop: reading the entries, deleting or trimming them, and adding
// back an in-force member, signed as it was, until its expiry.
//
// Plain functions and a value type; a replay_guard belongs to one thread (the receiver's).
#ifndef THORNWALL_DAEMON_SHARE_SIGN_HPP
#define THORNWALL_DAEMON_SHARE_SIGN_HPP

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

#include "share/options.hpp"

namespace quorvan::share::sign {

// The shortest key taken: anything shorter is guessed too easily.
inline constexpr std::size_t min_key_bytes = 16;
// How far an entry's at may lie from the time in its stream id, by default.
inline constexpr std::uint64_t default_max_age_ms = 10 * 60 * 1000;

// The key in options' key_file, its trailing line feed removed; empty when none is configured.
// Fails as read_password does (not a regular file, readable by group or others, empty), and when
// it holds fewer than min_key_bytes. The key is never part of a cause.
result<std::string> read_key(const options& o);

// The signature of an entry: kind ("ban", "lift", "failure", "member") and its fields in order,
// each with its length in front, so that no two entries sign alike. 64 lowercase hex digits.
std::string signature(std::string_view key, std::string_view kind,
                      std::initializer_list<std::string_view> fields);
// Whether sig is that signature (compared in constant time).
bool holds(std::string_view key, std::string_view sig, std::string_view kind,
           std::initializer_list<std::string_view> fields);

// Why an entry signed at at_ms, added at id_ms (both Redis's milliseconds), is too old or from
// the future; "" when it is within max_age_ms.
std::string outside(std::uint64_t at_ms, std::uint64_t id_ms, std::uint64_t max_age_ms);

// The signatures seen within max_age of the newest entry, so that an entry added again within
// that span is refused. At most capacity are remembered: past it the oldest go, and an entry
// signed at or before the newest one forgotten is refused too (the span narrows, it never opens).
class replay_guard {
 public:
  explicit replay_guard(std::uint64_t max_age_ms, std::size_t capacity = 262144)
      : max_age_ms_(max_age_ms), capacity_(capacity) {}
  // Whether the entry signed sig at at_ms (read at id_ms) is new; remembers it when it is.
  bool first(std::string_view sig, std::uint64_t at_ms, std::uint64_t id_ms);
  std::size_t size() const { return seen_.size(); }

 private:
  struct seen {
    std::uint64_t at_ms;
    std::string sig;
  };
  std::uint64_t max_age_ms_;
  std::size_t capacity_;
  std::uint64_t floor_ms_ = 0;     // entries signed at or before it are refused
  std::deque<seen> order_;         // in the order they were read
  std::unordered_set<std::string> seen_;
};

}  // namespace quorvan::share::sign

#endif  // THORNWALL_DAEMON_SHARE_SIGN_HPP
