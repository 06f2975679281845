// Reading the whitelist's keys of the configuration file: `whitelist` and `dns_servers`. Plain
// functions; any thread may call them.
#ifndef THORNWALL_DAEMON_ALLOW_TABLE_HPP
#define THORNWALL_DAEMON_ALLOW_TABLE_HPP

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "allow/options.hpp"
#include "fields/fields.hpp"

namespace quorvan::allow {

// Reads the `whitelist` array into out. Each problem goes to in as "PATH:LINE: whitelist[N]: what
// is wrong", and the entry is left out.
void read_whitelist(fields::reader& in, const toml::node& node, options& out);

// Reads the `dns_servers` array ("ADDR:PORT", "[ADDR6]:PORT", or an address alone for port 53).
void read_dns_servers(fields::reader& in, const toml::node& node, options& out);

}  // namespace quorvan::allow

#endif  // THORNWALL_DAEMON_ALLOW_TABLE_HPP
