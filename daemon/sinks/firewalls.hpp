// The backends that need no more than the engine's own firewall seam: ufw through sudo, one
// command per change, and the recording one of a dry run and of tests.
#ifndef THORNWALL_DAEMON_SINKS_FIREWALLS_HPP
#define THORNWALL_DAEMON_SINKS_FIREWALLS_HPP

#include <memory>

#include "sinks/backend.hpp"
#include "sinks/options.hpp"

namespace quorvan::sinks {

// "sudo ufw insert 1 deny from ADDR to any" and "sudo ufw delete deny ...", as the engine runs
// them. A rule that is already there (a ban applied again after a crash) counts as in force, and
// a rule already gone as lifted. ufw keeps its own rules across restarts, so start() has nothing
// to do. With o.forwards(), each ban also puts a route rule at the top of ufw's forward list
// and its lift takes it out (ufw_route below), so forwarded traffic from the address is denied too.
std::unique_ptr<backend> ufw_backend(const options& o);

// "sudo -n ufw route insert 1 deny from ADDR" (with "route prepend" when ufw refuses position
// 1, as it does unless a route rule of the address's family is first) or, deny false, "sudo -n ufw route delete deny
// from ADDR", by argument vector, only for text that parsed as an address or prefix. ok when
// ufw confirms; a rule already gone counts as lifted, and with again a rule already there as
// in force. sudo is found on PATH, as the other ufw commands' is.
outcome ufw_route(bool deny, const std::string& address, bool again, const std::string& sudo = "sudo");

// Confirms every change and runs nothing: a dry run's firewall.
std::unique_ptr<backend> recording_backend();

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_FIREWALLS_HPP
