// A switch of firewall (firewall = "ufw" to "nftables", or back) hands the bans in force from the
// old firewall to the new one, whether it comes with a reload or a restart: the state records
// which firewall holds the daemon's bans, and a start whose firewall is another plans a handover,
// which the sink runs on its thread before its first batch (sink.hpp):
//
//   STATE_DIR/firewall   the kind that holds the bans, a line ("ufw", "nftables"); during a
//                        handover two lines, the old kind first, so that a crash or a stop in
//                        its middle leaves it to the next start to finish
//
// Written durably (durable_file.hpp). An old firewall this process cannot reach (ufw gone, sudo
// refused, no CAP_NET_ADMIN for nftables) holds the daemon up in nothing: the bans go to the new
// one all the same, and the log says what stays in the old one and how to remove it by hand.
//
// Called by the centre at start, before its sink starts; a handover's done hook runs on the
// sink's thread. No state of its own.
#ifndef THORNWALL_DAEMON_SINKS_FIREWALL_SWITCH_HPP
#define THORNWALL_DAEMON_SINKS_FIREWALL_SWITCH_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sinks/backend.hpp"
#include "sinks/sink.hpp"

namespace quorvan::sinks {

// The handover of a start whose firewall is of kind now: in_force are the bans in force (each a
// verb::ban with its time left), lifts the keys lifted that no firewall confirmed. Empty (no
// done hook) when the record names now alone, or nothing (a first start: now is recorded). Its
// lines, and a failure to write the record, go to log.
sink::handover plan_handover(const std::string& state_dir, const std::string& now,
                             const std::vector<change>& in_force,
                             const std::vector<std::string>& lifts,
                             const std::function<void(const std::string&)>& log);

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_FIREWALL_SWITCH_HPP
