// Failures counted across the fleet ([share] count_failures): each host sends the failures it
// counts to the stream PREFIX:failures, and reads every host's (its own included) back, for the
// daemon to count under the fleet's policy beside its own watches. So an address that tries a
// little on each of fifty hosts is banned on all of them.
//
// An entry holds key (the address or prefix counted), watch, pattern (what counted it, e.g.
// "sshd sshd-failed-password"), origin (host_name) and when (the failure's time, seconds since
// 1970), with at and sig when the fleet has a key (sign.hpp, kind "failure"); never a user name
// or a line. XADD trims the stream by age (MINID ~) to window, so it holds about a window's
// failures. The reader starts from the position it is given when that is within the window,
// else from the window's start, so that a host back from downtime counts what it missed.
//
// Threads: start() runs two of its own, each with a connection of its own: the sender (publish's
// queue, in batches of up to 1000 entries a round trip) and the reader (XREAD BLOCK). Both
// reconnect with a doubling pause while Redis is away; publish() never waits for Redis, and
// what it queues while Redis is away is sent when it is back (at most queue_limit, the oldest
// dropped). start() and stop() come from the owner's thread; the rest from any.
#ifndef THORNWALL_DAEMON_SHARE_FAILURES_HPP
#define THORNWALL_DAEMON_SHARE_FAILURES_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "figures/registry.hpp"
#include "share/options.hpp"

namespace quorvan::share {

// The watch the fleet's failures count in, beside the host's own, and the source whose position
// the state journal keeps for them (the last stream id counted).
inline constexpr const char* fleet_watch = "(fleet)";
inline constexpr const char* fleet_source = "share:failures";

struct shared_failure {
  std::string key;      // canonical address or prefix
  std::string watch;    // the name of the watch that counted it on its host
  std::string pattern;  // what counted it
  std::string origin;   // the host that counted it
  std::int64_t when = 0;  // seconds since 1970, by its host's clock
  std::string id;       // received: its stream id, the reader's position after it
};

// A received failure as this host takes it, or why not: key a bannable address or prefix (made
// canonical), watch and pattern at most 255 bytes, origin as a ban's, when a positive decimal.
result<shared_failure> accept_failure(std::string_view key, std::string_view watch,
                                      std::string_view pattern, std::string_view origin,
                                      std::string_view when);

class fleet_failures {
 public:
  // Runs on the reader's thread once per sound entry, in stream order. It must not block long.
  using received_fn = std::function<void(const shared_failure&)>;
  using log_fn = std::function<void(const std::string&)>;

  fleet_failures();
  ~fleet_failures();  // stop()s
  fleet_failures(const fleet_failures&) = delete;
  fleet_failures& operator=(const fleet_failures&) = delete;

  // Starts both threads; once. resume_after: the last stream id counted before ("" for none).
  // Fails, saying why, on the password or key file; Redis being away is no reason.
  status start(const options& o, received_fn on_received, log_fn log,
               const std::string& resume_after = "");
  // Queues this host's failure (origin filled in); false when stopped or it is no sound one.
  bool publish(shared_failure f);
  // Stops both within a second; failures still queued are dropped (they are a window's worth
  // at most, and counted here already). Safe to call twice.
  void stop();

  struct figures {
    std::uint64_t published = 0, received = 0, skipped = 0, refused = 0, dropped = 0;
    bool connected = false;
  };
  figures figures_now() const;
  // thornwall_share_failures_total{direction, result}, until this goes. Once.
  void register_figures(::quorvan::figures::registry& registry);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace quorvan::share

#endif  // THORNWALL_DAEMON_SHARE_FAILURES_HPP
