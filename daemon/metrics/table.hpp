// Reading the [metrics] table of the configuration file. Apart from options.hpp so that only the
// configuration reader pulls in toml++. A plain function; any thread may call it.
#ifndef THORNWALL_DAEMON_METRICS_TABLE_HPP
#define THORNWALL_DAEMON_METRICS_TABLE_HPP

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/options.hpp"

namespace quorvan::metrics {

// Reads a [metrics] table. origin names the configuration file; each problem is appended to
// problems as "PATH:LINE: metrics.KEY: what is wrong". Empty when there was any.
std::optional<options> parse(const toml::table& table, const std::string& origin,
                             std::vector<std::string>& problems);

}  // namespace quorvan::metrics

#endif  // THORNWALL_DAEMON_METRICS_TABLE_HPP
