// A service that the admin names in the configuration, with its own patterns: regular
// expressions in which <HOST> stands for the client's address. They are compiled with RE2, whose
// matching time is linear in the line, so that no log line can stall the daemon whatever the
// pattern. A message that a pattern matches counts once against the address in its <HOST>, if
// that text is a host's address at all (a host name, junk or 0.0.0.0 there counts nothing). Patterns are
// searched anywhere in the message (anchor them with ^ and $ to say more), in the order given;
// the program that wrote the line is not looked at.
// Threads: a compiled user_service is immutable and may be shared by the recognisers of many
// sources on many threads; a recogniser made from it belongs to one source's thread.
#ifndef THORNWALL_DAEMON_PATTERNS_USER_SERVICE_HPP
#define THORNWALL_DAEMON_PATTERNS_USER_SERVICE_HPP

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patterns/recogniser.hpp"

namespace re2 {
class RE2;
}

namespace quorvan::patterns {

class user_service {
 public:
  // The compiled service, or none and every problem in a line of its own: "service web: pattern
  // 2: missing <HOST>", "service web: pattern 1: missing ): (abc" (RE2's own words).
  struct compiled {
    std::shared_ptr<const user_service> value;
    std::vector<std::string> problems;
  };
  static compiled compile(std::string_view name, const std::vector<std::string>& patterns);

  ~user_service();
  user_service(const user_service&) = delete;
  user_service& operator=(const user_service&) = delete;

  const std::string& name() const { return name_; }

  // A recogniser for one source; it keeps this service alive.
  static std::unique_ptr<recogniser> make_recogniser(std::shared_ptr<const user_service> service);

  // "NAME-N: PATTERN (counts each match)" for each pattern, for --check.
  std::vector<std::string> describe() const;

 private:
  struct pattern {
    std::string id;       // "NAME-N", N from 1 in the order given
    std::string written;  // as the configuration says it
    std::unique_ptr<re2::RE2> compiled;
    int host_group = 0;  // the capture group of <HOST>
  };
  class reader;

  user_service() = default;

  std::string name_;
  std::vector<pattern> patterns_;
};

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_USER_SERVICE_HPP
