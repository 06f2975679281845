// One [[blocklist]] of the configuration: a published list of addresses and prefixes to drop,
// fetched from url (or read from file) every refresh_minutes. parse() (blocklists/table.hpp)
// reads the tables as the file gives them; plain values, any thread may use them.
#ifndef THORNWALL_DAEMON_BLOCKLISTS_OPTIONS_HPP
#define THORNWALL_DAEMON_BLOCKLISTS_OPTIONS_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvan::blocklists {

struct options {
  std::string name;                  // letters, digits, '-', '_': names its status and its kept copy
  std::string url;                   // https://..., or http://... with allow_http; or
  std::string file;                  // an absolute path; exactly one of url and file
  bool allow_http = false;
  std::uint32_t refresh_minutes = 60;
  std::size_t max_entries = 1000000;  // a longer list is refused whole, the last good one kept
  std::string origin;                 // "PATH:LINE" of the table, to name it in messages
  bool operator==(const options&) const = default;
};

// Bounds of a fetch, the same for every list.
inline constexpr long fetch_timeout_seconds = 60;
// A body longer than this is refused: 64 bytes a line for max_entries lines, at least 1 MiB.
inline std::size_t max_body_bytes(const options& o) { return std::max<std::size_t>(o.max_entries * 64, 1 << 20); }

}  // namespace quorvan::blocklists

#endif  // THORNWALL_DAEMON_BLOCKLISTS_OPTIONS_HPP
