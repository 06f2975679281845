// Whether this host runs Docker, whose published ports bypass ufw: Docker puts its own FORWARD
// rules ahead of ufw's, and a published port is reached by DNAT through the forward path, so a
// ufw deny never sees those packets. Asked by thornwalld --check and at the start in ufw mode.
// Read-only: it looks for the docker0 bridge under /sys/class/net and, with CAP_NET_ADMIN, for a
// chain DOCKER-USER in nftables' "ip filter" table (where iptables-nft keeps Docker's rules),
// by a listing through libnftables; it never runs iptables. Plain function; any thread may call it.
#ifndef THORNWALL_DAEMON_SINKS_DOCKER_HOST_HPP
#define THORNWALL_DAEMON_SINKS_DOCKER_HOST_HPP

#include <string>

namespace quorvan::sinks {

// The warning to give in ufw mode, naming what was found and pointing to nftables mode; empty
// when neither is there. net_dir: the directory of network interfaces (tests give their own).
std::string docker_bypasses_ufw(const std::string& net_dir = "/sys/class/net");

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_DOCKER_HOST_HPP
