// thornwalld's wiring: sources -> patterns -> whitelist -> engine, and the control socket ->
// engine. The one part of the daemon that knows all the others; it reads no log line itself and
// writes no ban list nor firewall rule itself (the sources and the engine do).
#ifndef THORNWALL_DAEMON_WATCHER_HPP
#define THORNWALL_DAEMON_WATCHER_HPP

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

#endif  // THORNWALL_DAEMON_WATCHER_HPP
