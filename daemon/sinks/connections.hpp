// Ends a banned address's tracked connections, for ufw mode: ufw accepts packets of ESTABLISHED
// connections before its user rules, so a fresh deny rule stops new connections only. Deleting
// the address's conntrack entries makes the next packet of an open session new to the firewall,
// and the deny rule drops it.
//
// Runs "sudo -n /usr/sbin/conntrack -D -s ADDR" (the sudoers drop-in allows exactly that) by
// posix_spawnp with an argument vector, never through a shell, and only for text that parsed as
// an address or prefix. Plain function without state; any thread may call it, and it blocks
// until conntrack exits.
#ifndef THORNWALL_DAEMON_SINKS_CONNECTIONS_HPP
#define THORNWALL_DAEMON_SINKS_CONNECTIONS_HPP

#include <string>

#include "sinks/backend.hpp"

namespace quorvan::sinks {

struct teardown_programs {
  std::string sudo = "sudo";  // found on PATH, as the ufw commands' sudo is
  std::string conntrack = "/usr/sbin/conntrack";
};

// Deletes the conntrack entries whose original source is address (canonical, or ADDR/LEN).
// Ok also when there were none; otherwise the cause carries what sudo or conntrack said.
outcome drop_connections(const std::string& address, const teardown_programs& programs = {});

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_CONNECTIONS_HPP
