// The whitelist's options as the configuration gives them: the `whitelist` entries (addresses,
// prefixes, DNS names and "file:PATH") and the top-level `dns_servers`. The TOML side is in
// table.hpp, so that only the configuration reader pulls in toml++. A settings value; any thread
// may read it once built.
#ifndef THORNWALL_DAEMON_ALLOW_OPTIONS_HPP
#define THORNWALL_DAEMON_ALLOW_OPTIONS_HPP

#include <string>
#include <vector>

#include "address/prefix_set.hpp"

namespace quorvan::allow {

struct options {
  std::vector<std::string> written;      // the whitelist's entries as written
  address::prefix_set fixed;             // its addresses and prefixes
  std::vector<std::string> names;        // its DNS names, canonical (entries.hpp), unique
  std::vector<std::string> files;        // the paths of its file: entries, unique
  // Where names are asked, "ADDR:PORT" or "[ADDR6]:PORT"; empty: /etc/resolv.conf's servers.
  std::vector<std::string> dns_servers;

  // Nothing to resolve or watch: the whitelist is fixed for the configuration's life.
  bool fixed_only() const { return names.empty() && files.empty(); }
};

// What --check says of the whitelist's files: each that cannot be read, and each bad line,
// "PATH:LINE: what is wrong"; a file that does not exist yet is a note (it is waited for).
struct check_report {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};
check_report check(const options& o);

}  // namespace quorvan::allow

#endif  // THORNWALL_DAEMON_ALLOW_OPTIONS_HPP
