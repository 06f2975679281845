// Reading the whitelist's keys of the configuration file: `whitelist` and `dns_servers`. Plain
// functions; any thread may call them.
#ifndef THORNWALL_DAEMON_ALLOW_TABLE_HPP
#define THORNWALL_DAEMON_ALLOW_TABLE_HPP

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "allow/options.hpp"

namespace quorvan::allow {

// Reads the `whitelist` array into out. origin names the configuration file; each problem is
// appended to problems as "PATH:LINE: whitelist[N]: what is wrong", and the entry left out.
void read_whitelist(const toml::node& node, const std::string& origin, options& out,
                    std::vector<std::string>& problems);

// Reads the `dns_servers` array ("ADDR:PORT", "[ADDR6]:PORT", or an address alone for port 53).
void read_dns_servers(const toml::node& node, const std::string& origin, options& out,
                      std::vector<std::string>& problems);

}  // namespace quorvan::allow

#endif  // THORNWALL_DAEMON_ALLOW_TABLE_HPP
