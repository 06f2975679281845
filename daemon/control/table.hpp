// Reading the control socket's keys of the configuration file. Apart from options.hpp so that
// only the configuration reader pulls in toml++. A plain function; any thread may call it.
#ifndef THORNWALL_DAEMON_CONTROL_TABLE_HPP
#define THORNWALL_DAEMON_CONTROL_TABLE_HPP

#include <toml++/toml.h>

#include <string>

#include "fields/fields.hpp"
#include "control/options.hpp"

namespace quorvan::control {

// Reads the top-level key name into out when it is one of the control socket's; false when it
// is not (a problem with its value is the control's, and goes to in).
inline bool read_key(fields::reader& in, const std::string& name, const toml::node& node,
                     options& out) {
  if (name == "control_socket") {
    in.text(name, node, /*may_be_empty=*/false, out.socket);
  } else if (name == "control_group") {
    in.text(name, node, /*may_be_empty=*/true, out.group);
  } else {
    return false;
  }
  return true;
}

}  // namespace quorvan::control

#endif  // THORNWALL_DAEMON_CONTROL_TABLE_HPP
