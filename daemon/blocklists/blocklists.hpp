// The daemon's blocklists: each [[blocklist]] fetched every refresh_minutes on a thread of their
// own, its last good copy kept in state_dir, and the union of all of them (less the whitelist, the
// host's own addresses and any entry wider than /8 or /16) held in the kernel's interval sets
// block4 and block6 (blocklists/kernel.hpp). A fetch that fails or gives something that is no
// list (garbage, cut short, too long, over max_entries) keeps the last good list in force; the
// status says why. The table put back after another program removed it (nft flush ruleset) is
// found within a second and filled again.
//
// Threads: start() and stop() from the daemon's main thread; lists() from any (the control
// server's); the work on the service's own thread. mtx_ guards the rows that lists() reads.
#ifndef THORNWALL_DAEMON_BLOCKLISTS_BLOCKLISTS_HPP
#define THORNWALL_DAEMON_BLOCKLISTS_BLOCKLISTS_HPP

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address/prefix_set.hpp"
#include "blocklists/options.hpp"
#include "blocklists/spans.hpp"
#include "result.hpp"
#include "thread_annotations.hpp"

namespace quorvan::sinks::netlink {
class events;
}

namespace quorvan::blocklists {

// One list as thornwallctl status shows it.
struct row {
  std::string name;
  std::string source;              // its url or file
  std::size_t entries = 0;         // of the list in force
  std::time_t refreshed = 0;       // when its source last gave (or confirmed) it; 0: never
  std::string validator;           // the source's ETag / Last-Modified of that copy
  std::string error;               // why the last fetch was not taken; "" when it was
  bool operator==(const row&) const = default;
};

struct service_options {
  std::vector<options> lists;
  std::string state_dir;                 // where the last good copies are kept
  std::vector<std::string> never_block;  // addresses and prefixes (the whitelist as written)
  bool own_addresses = true;             // the host's own addresses are never blocked
  bool early_drop = false;               // also dropped in prerouting (the firewall's early_drop)
  std::size_t piece = 0;                 // elements a transaction; 0: the kernel part's default
  std::function<void(const std::string&)> log;  // the daemon's log; may be empty
};

class service {
 public:
  explicit service(service_options o);
  ~service();  // stops; the table stays as it is
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Makes the table when it is missing, loads each kept copy into it and starts the thread,
  // which fetches each list at once. Fails, with the cause, when the table cannot be made.
  status start();
  void stop();
  std::vector<row> lists() const EXCLUDES(mtx_);
  // Fetches every list now (tests, and a reload that keeps the lists).
  void refresh_now() EXCLUDES(mtx_);
  // What the whitelist holds beyond never_block (its names' addresses, its files' entries), now:
  // the sets are laid again without it.
  void whitelist_changed(std::vector<address::prefix> learned) EXCLUDES(mtx_);
  // How many times the sets were brought to the lists (tests wait on it).
  std::size_t rounds() const EXCLUDES(mtx_);

 private:
  struct state;
  void run();
  void land() EXCLUDES(mtx_);  // runs on the thread
  service_options opts_;
  std::unique_ptr<state> st_;  // the thread's own: the lists' runs, the kernel's table
  mutable mutex mtx_;
  std::condition_variable wake_;  // with mtx_: a stop, a refresh asked for
  std::vector<row> rows_ GUARDED_BY(mtx_);
  bool stopping_ GUARDED_BY(mtx_) = false;
  bool refresh_all_ GUARDED_BY(mtx_) = false;
  bool reland_ GUARDED_BY(mtx_) = false;  // whitelist_changed() since the sets were last laid
  std::vector<address::prefix> learned_ GUARDED_BY(mtx_);  // as whitelist_changed() gave it
  std::size_t rounds_ GUARDED_BY(mtx_) = 0;
  bool look_owed_ GUARDED_BY(mtx_) = false;  // the kernel's events say a transaction came
  std::unique_ptr<sinks::netlink::events> events_;  // null: the table looked at every second
  std::atomic<bool> events_broken_{false};  // the watcher's poll failed: every second again
  std::thread thread_;
  std::thread watcher_;  // waits on events_, when there are any
};

// Removes the table, when it is there: no list is configured any more.
status retire();

// The process's one service, across reloads; the daemon's reading loop calls these, one call at
// a time. keep() gives the running service when wanted is what it runs with (a reload: it asks
// each list again while its sets go on blocking), else stops it first (one thread changes the
// sets at a time) and starts one for wanted. learned is what whitelist_changed() takes.
result<std::shared_ptr<service>> keep(const service_options& wanted,
                                      std::vector<address::prefix> learned);
// No lists any more: the running service stops, and the table goes when one ran or when
// look_anyway (the firewall is nftables, so the table may be a former run's).
status drop(bool look_anyway);

// The addresses of this host's interfaces, as runs.
spans own_addresses();

}  // namespace quorvan::blocklists

#endif  // THORNWALL_DAEMON_BLOCKLISTS_BLOCKLISTS_HPP
