// thornwalld's two modes that run on a host: the daemon itself, and the check of its
// configuration (thornwalld --check).
#ifndef THORNWALL_DAEMON_LIFECYCLE_HPP
#define THORNWALL_DAEMON_LIFECYCLE_HPP

#include <string>

namespace quorvan {

struct daemon_options {
  std::string config_path;
  bool dry_run = false;  // a recording firewall, no ban list written, state kept in a scratch dir
};

// Runs until SIGTERM or SIGINT; SIGHUP re-reads the configuration, keeping counts and bans. The
// exit status: 0 after a clean stop, 1 when it could not start (the cause is logged).
int run_daemon(const daemon_options& options);

// thornwalld --check: prints what would be watched with which patterns, and every problem on a
// line of its own. 0 when the configuration is sound, 1 otherwise.
int check_configuration(const std::string& config_path);

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_LIFECYCLE_HPP
