// What the control socket's requests are answered with: thornwallctl's status, list, ban, unban,
// forget and the fleet's verbs, over the daemon's centre and its sharing. It reads snapshots and
// asks the centre; it never waits for a firewall.
//
// Threads: the requests come on the control server's thread; sources() on the reading loop's.
#ifndef THORNWALL_DAEMON_ANSWERS_HPP
#define THORNWALL_DAEMON_ANSWERS_HPP

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "allow/allowlist.hpp"
#include "centre.hpp"
#include "control/server.hpp"
#include "figures/registry.hpp"
#include "share/share.hpp"
#include "thread_annotations.hpp"

namespace quorvan {

struct answers_options {
  bool dry_run = false;
  std::time_t started = 0;
  std::string host_name;      // this host's in the fleet; "" without sharing
  bool publishes = false;     // it sends its bans to the fleet
  // The whitelist's names and files now; none when null.
  std::function<std::vector<allow::row>()> whitelist;
  std::function<std::vector<control::blocklist_row>()> blocklists;  // empty without [[blocklist]]
};

class answers final : public control::backend {
 public:
  // Answers over core, and sharer when bans are shared (null otherwise), with the figures of
  // registry; all outlive it.
  answers(answers_options options, centre& core, share::client* sharer,
          const figures::registry& registry)
      : opts_(std::move(options)), core_(core), sharer_(sharer), figures_(registry) {}

  // The sources' names and problems after their last pump, for the next status.
  void sources(std::vector<control::source_row> rows) EXCLUDES(mtx_);

  control::status_info status() override EXCLUDES(mtx_);
  std::vector<control::ban_row> list() override;
  std::string metrics() override;
  control::change_result ban(const std::string& address) override;
  control::change_result unban(const std::string& address) override;
  control::change_result forget(const std::string& address) override;
  control::change_result unban_everywhere(const std::string& address) override;
  control::change_result release(const std::string& host) override;

 private:
  const answers_options opts_;
  centre& core_;
  share::client* const sharer_;
  const figures::registry& figures_;
  mutable mutex mtx_;
  std::vector<control::source_row> sources_ GUARDED_BY(mtx_);
};

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_ANSWERS_HPP
