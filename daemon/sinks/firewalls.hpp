// The backends that need no more than the engine's own firewall seam: ufw through sudo, one
// command per change, and the recording one of a dry run and of tests.
#ifndef THORNWALL_DAEMON_SINKS_FIREWALLS_HPP
#define THORNWALL_DAEMON_SINKS_FIREWALLS_HPP

#include <memory>

#include "sinks/backend.hpp"

namespace quorvan::sinks {

// "sudo ufw insert 1 deny from ADDR to any" and "sudo ufw delete deny ...", as the engine runs
// them. A rule that is already there (a ban applied again after a crash) counts as in force, and
// a rule already gone as lifted. ufw keeps its own rules across restarts, so start() has nothing
// to do.
std::unique_ptr<backend> ufw_backend();

// Confirms every change and runs nothing: a dry run's firewall.
std::unique_ptr<backend> recording_backend();

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_FIREWALLS_HPP
