// The daemon at work with one configuration: it assembles the components the configuration asks
// for (the centre over its firewall, the sharing with the fleet, a reader per watch, the
// answers of the control socket), pumps the readers whose sources are ready, and runs the sweep
// when it is due. A reload builds a new one (lifecycle.cpp); counts and bans live in the state
// the centre keeps, so they carry over.
//
// Threads: start(), pump_ready() and wait_set() from the daemon's one reading loop; the
// components it holds run threads of their own (see each).
#ifndef THORNWALL_DAEMON_WATCHER_HPP
#define THORNWALL_DAEMON_WATCHER_HPP

#include <poll.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "allow/allowlist.hpp"
#include "answers.hpp"
#include "blocklists/blocklists.hpp"
#include "centre.hpp"
#include "config/config.hpp"
#include "figures/registry.hpp"
#include "control/server.hpp"
#include "metrics/server.hpp"
#include "reader.hpp"
#include "result.hpp"
#include "share/failures.hpp"
#include "share/share.hpp"
#include "state/journal.hpp"

namespace quorvan {

// What the daemon holds while it runs with one configuration. Built by start(), torn down by
// the destructor in the reverse order; a reload builds a new one.
class watcher {
 public:
  // dry_state: empty for a real run; a dry run's scratch directory, kept across its reloads.
  // registry: where every part registers its figures; it outlives the watcher (and its reloads).
  watcher(config::settings settings, std::string dry_state, figures::registry& registry)
      : cfg(std::move(settings)),
        dry(!dry_state.empty()),
        dry_state_dir(std::move(dry_state)),
        registry(registry) {}
  ~watcher();

  // Assembles what the configuration asks for, each part from its own options: the centre over
  // its firewall, the sharing, a reader per watch, the control socket. Fails, with the cause,
  // when the daemon cannot run with this configuration.
  status start();
  // Pumps every source that is ready, and runs the sweep when it is due.
  void pump_ready(const std::vector<pollfd>& ready);
  // The descriptors to wait on and how long to wait at most.
  void wait_set(std::vector<pollfd>& fds, int& timeout_ms);

 private:
  status start_centre(state::recovered& kept);  // the firewall's backend found by name
  status start_blocklists();                      // [[blocklist]], nftables only
  status start_sharing(const state::recovered& kept);  // and the control socket's answers
  status start_readers(const state::recovered& kept);
  status start_control();
  status start_metrics();                       // GET /metrics and the textfile, when asked
  bool counting_behind() const;    // some reader's backlog stages still count
  bool whitelisted(const std::string& canonical) const;
  void publish();  // the reading loop's figures, for status() on the control thread
  void keep_share_position();  // the last shared ban handled, for the next start

  const config::settings cfg;
  const bool dry;
  const std::time_t started = std::time(nullptr);
  const std::string dry_state_dir;              // dry run: where its journal lives
  figures::registry& registry;
  // Set by start(); thread-safe. Declared before core so that it outlives the centre, whose
  // whitelist it is.
  std::unique_ptr<allow::allowlist> allowed;
  std::unique_ptr<centre> core;                 // set by start(); thread-safe
  std::unique_ptr<share::client> sharer;        // set by start() when [share]; thread-safe
  // Set by start() with [share] count_failures; thread-safe. Stopped before core goes.
  std::unique_ptr<share::fleet_failures> fleet;
  std::shared_ptr<blocklists::service> blocks;  // set by start() when [[blocklist]]; thread-safe
  std::time_t next_sweep = 0;                   // the reading loop's alone
  std::vector<std::unique_ptr<reader>> readers;  // the reading loop's alone
  std::unique_ptr<answers> replies;             // the control socket's, over core and sharer
  std::unique_ptr<control::server> control;     // stopped first
  std::unique_ptr<metrics::server> served;      // started last; reads the registry alone
};

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_WATCHER_HPP
