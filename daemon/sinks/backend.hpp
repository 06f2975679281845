// A firewall backend as the daemon's sink drives it: a few verbs, each change carrying what it
// needs on its own. The sink (sink.hpp) calls a backend from its one thread only, so a backend
// needs no lock of its own; nothing else calls it, and it never calls back into the daemon.
//
// Addresses arrive canonical (address::to_text), optionally with a prefix length
// ("2001:db8:1:2::/64"); a backend never builds a shell command line from one.
#ifndef THORNWALL_DAEMON_SINKS_BACKEND_HPP
#define THORNWALL_DAEMON_SINKS_BACKEND_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvan::sinks {

// One change to the firewall.
struct change {
  enum class verb { ban, lift };
  verb what = verb::ban;
  std::string address;            // canonical address, or ADDRESS/LENGTH for a prefix
  std::int64_t seconds_left = 0;  // ban: how long it still lasts (an element's timeout); lift: 0
  bool again = false;             // applied once before, perhaps (after a crash): a rule already
                                  // in place is this one
};

// The firewall's answer to one change, or to start().
struct outcome {
  bool ok = true;
  std::string cause;  // not ok: what the firewall said, or why nothing was done; ok: what is
                      // worth saying all the same (some bans did not land at start; a ban's
                      // open connections could not be ended)
  bool retry = false;  // not ok, and the firewall may well take it later (its table was away or
                       // changed under the daemon): the sink tries it again
};

// What check() found and did.
struct check_report {
  bool changed = false;  // the firewall no longer held what the backend had put there
  std::string found;     // changed: what differed ("the table was gone; 3 bans were not in the sets")
  outcome restored;      // changed: ok, cause says what was put back; not ok, why nothing was
  std::vector<std::string> not_held;  // keys of the bans in force the firewall does not hold now
};

// Every ban the daemon holds in force now, each a verb::ban with its time left.
using in_force_now = std::function<std::vector<change>()>;

// What wakes the sink's thread for a check in place of a timer: a descriptor readable when the
// firewall may have changed. drain() and nudge() may run on another thread than the backend's.
class watch {
 public:
  virtual ~watch() = default;
  virtual int socket() const = 0;   // POLLIN: something changed
  virtual int nudged() const = 0;   // POLLIN: nudge() was called
  // Reads everything waiting on both, without blocking; true when a look is owed (a message
  // came, the socket overran and lost some, or the watch was away for a while).
  virtual bool drain() = 0;
  virtual void nudge() = 0;  // wakes whoever polls it, from any thread
};

class backend {
 public:
  virtual ~backend() = default;

  // "ufw", "nftables" or "recording", as thornwallctl status shows it.
  virtual std::string kind() const = 0;

  // Readies the firewall before the first batch and makes its bans match in_force (every ban the
  // daemon holds, each a verb::ban with its time left): nftables creates its table or checks the
  // one it finds and fills its sets; ufw trusts the rules it has. Not ok: the daemon cannot run.
  virtual outcome start(const std::vector<change>& in_force) = 0;

  // Applies batch in order, as one transaction where the firewall has them; one outcome per
  // change, in the same order. A lift of a ban the firewall no longer holds is ok.
  virtual std::vector<outcome> apply(const std::vector<change>& batch) = 0;

  // Looks whether the firewall still holds what the backend put there, and when it does not (an
  // admin's "nft flush ruleset", a reload of nftables.service), puts back its table and every ban
  // in_force() gives. The sink's thread calls it when the backend's watch wakes it, or four
  // times a second where there is none: it must be cheap while nothing changed, and it asks in_force() only when something did. A backend that
  // cannot tell (ufw) reports nothing.
  virtual check_report check(const in_force_now& in_force) {
    (void)in_force;
    return {};
  }
  // Whether check() looks at all: the sink's thread wakes for checks only where it does, so that
  // a backend that cannot tell leaves an idle daemon asleep.
  virtual bool checks() const { return false; }
  // Where check() can be told when to look: the sink then calls it when the watch says so and
  // at check_due(), and never on a timer of its own. Null: checked four times a second.
  virtual std::unique_ptr<watch> watch_changes() { return nullptr; }
  // When check() must run though nothing changed (a wider ban lapses and gives back what it
  // covered; a listing put off after a burst of commits); time_point::max() while nothing is due.
  virtual std::chrono::steady_clock::time_point check_due() const {
    return std::chrono::steady_clock::time_point::max();
  }

  // What the firewall's drop rules stopped, per set of bans, since their counters were made;
  // empty for a firewall that does not count (ufw). The sink's thread asks it every few seconds.
  struct dropped_count {
    std::string set;
    std::uint64_t packets = 0, bytes = 0;
  };
  virtual std::vector<dropped_count> dropped() { return {}; }

  // True for a firewall without transactions (ufw: one command per change): the sink then hands
  // it one change at a time, so that a stop waits for one command at most.
  virtual bool one_at_a_time() const { return false; }
};

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_BACKEND_HPP
