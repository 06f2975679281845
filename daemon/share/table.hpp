// Reading the [share] table of the configuration file. Apart from options.hpp so that only the
// configuration reader pulls in toml++. A plain function; any thread may call it.
#ifndef THORNWALL_DAEMON_SHARE_TABLE_HPP
#define THORNWALL_DAEMON_SHARE_TABLE_HPP

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <vector>

#include "share/options.hpp"

namespace quorvan::share {

// Reads a [share] table. origin names the configuration file; each problem is appended to
// problems as "PATH:LINE: share.KEY: what is wrong". Empty when there was any. host_name, when
// not given, is the machine's.
std::optional<options> parse(const toml::table& table, const std::string& origin,
                             std::vector<std::string>& problems);

}  // namespace quorvan::share

#endif  // THORNWALL_DAEMON_SHARE_TABLE_HPP
