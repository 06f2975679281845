// The firewall's options, as the top level of the configuration file gives them:
//
//   firewall = "ufw" | "nftables"   which firewall holds the bans (default "ufw")
//   forward = true | false          bans also drop forwarded traffic: published container ports,
//                                   VMs and guests behind the host (default: on with nftables,
//                                   off with ufw, where each ban then costs a second command)
//   early_drop = true | false       nftables only: a prerouting chain drops banned sources
//                                   before connection tracking and DNAT (default false)
//
// options_keys.hpp reads them (read_key() takes one top-level key of the file when it is one of
// these; finish() adds the problems of the keys together once the file is read). Plain values.
#ifndef THORNWALL_DAEMON_SINKS_OPTIONS_HPP
#define THORNWALL_DAEMON_SINKS_OPTIONS_HPP

#include <optional>
#include <string>
#include <vector>

namespace quorvan::sinks {

struct options {
  std::string kind = "ufw";    // a name of names.hpp
  std::optional<bool> forward;  // as written; none: the kind's default
  bool early_drop = false;
  std::string early_drop_at;    // "PATH:LINE" of early_drop, to name it in messages

  // Whether bans also drop forwarded traffic.
  bool forwards() const { return forward.value_or(kind == "nftables"); }
  bool operator==(const options&) const = default;
};

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_OPTIONS_HPP
