// Reading [[watch]] and [[service]] tables of the configuration file. Apart from options.hpp so
// that only the configuration reader pulls in toml++. Plain functions; any thread may call them.
#ifndef THORNWALL_DAEMON_WATCHES_TABLE_HPP
#define THORNWALL_DAEMON_WATCHES_TABLE_HPP

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "fields/fields.hpp"
#include "watches/options.hpp"

namespace quorvan::watches {

// Reads one [[watch]] table, named at ("watch[2]"), and appends it to out when it is sound: one
// source, a service, limits in range, a file or journal no earlier watch reads (the same lines
// read twice would count each failure twice). Each problem goes to in.
void read_watch(fields::reader& in, const std::string& at, const toml::table& table,
                std::vector<watch>& out);

// Reads one [[service]] table: a name no earlier one has, and patterns that each say where the
// address is (<HOST>).
void read_service(fields::reader& in, const std::string& at, const toml::table& table,
                  std::vector<service>& out);

}  // namespace quorvan::watches

#endif  // THORNWALL_DAEMON_WATCHES_TABLE_HPP
