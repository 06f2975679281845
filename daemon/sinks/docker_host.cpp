/*
 * Joins two independent signs of Docker into one warning string, which it returns without logging
 * anything.
 */
#include "sinks/docker_host.hpp"

#include <sys/stat.h>

#include "sinks/nftables.hpp"

namespace quorvan::sinks {

std::string docker_bypasses_ufw(const std::string& net_dir) {
  std::string found;
  struct stat st {};
  // Any stat error counts as no bridge.
  if (stat((net_dir + "/docker0").c_str(), &st) == 0) found = "a docker0 bridge";
  // Also false without CAP_NET_ADMIN or when the listing fails, so an empty result does not prove
  // Docker absent.
  if (nftables_chain_exists("ip", "filter", "DOCKER-USER")) {
    found += (found.empty() ? "" : " and ") + std::string("a DOCKER-USER chain");
  }
  if (found.empty()) return {};
  return "this host has " + found +
         ": Docker's FORWARD rules accept traffic to published container ports before any ufw rule, so a "
         "banned address still reaches them; firewall = \"nftables\" drops banned sources in its own forward "
         "chain, ahead of Docker's (see docs/firewalls.md, \"Containers and forwarded traffic\")";
}

}  // namespace quorvan::sinks
