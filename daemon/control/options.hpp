// The control socket's options: where thornwallctl reaches the daemon, and which group may. The
// configuration file gives them as top-level keys (control_socket, control_group); table.hpp
// reads them. Plain values.
#ifndef THORNWALL_DAEMON_CONTROL_OPTIONS_HPP
#define THORNWALL_DAEMON_CONTROL_OPTIONS_HPP

#include <string>

namespace quorvan::control {

struct options {
  std::string socket = "/run/thornwall/control.sock";
  std::string group;  // "" = the daemon's own group
};

}  // namespace quorvan::control

#endif  // THORNWALL_DAEMON_CONTROL_OPTIONS_HPP
