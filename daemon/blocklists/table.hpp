// Reading the [[blocklist]] tables of the configuration file. Apart from options.hpp so that only
// the configuration reader pulls in toml++. A plain function; any thread may call it.
#ifndef THORNWALL_DAEMON_BLOCKLISTS_TABLE_HPP
#define THORNWALL_DAEMON_BLOCKLISTS_TABLE_HPP

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "blocklists/options.hpp"

namespace quorvan::blocklists {

// Reads the array of [[blocklist]] tables. origin names the configuration file; each problem is
// appended to problems as "PATH:LINE: blocklist[N].KEY: what is wrong", and a table with any is
// left out. Names must be unique.
std::vector<options> parse(const toml::node& tables, const std::string& origin, std::vector<std::string>& problems);

}  // namespace quorvan::blocklists

#endif  // THORNWALL_DAEMON_BLOCKLISTS_TABLE_HPP
