// What a whitelist entry is: an address or prefix, a DNS name, or (written in the configuration
// only) "file:PATH"; and the lines of such a file read into entries. Plain functions without
// shared state; any thread may call them.
#ifndef THORNWALL_DAEMON_ALLOW_ENTRIES_HPP
#define THORNWALL_DAEMON_ALLOW_ENTRIES_HPP

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "address/prefix_set.hpp"
#include "result.hpp"

namespace quorvan::allow {

// One entry read: a prefix (an address is one of full length), or a name to resolve.
struct entry {
  bool is_name = false;
  address::prefix prefix;  // when !is_name
  std::string name;        // when is_name: lower case, without a trailing dot
};

// Reads "ADDR", "ADDR/LEN" or a DNS name (letters, digits, '-' and '_' in labels of 1 to 63,
// 253 at most in all, its last label not all digits: "192.0.2.300" is a mistyped address, not a
// name). Fails saying what is wrong, quoting the text.
result<entry> read_entry(std::string_view text);

// A whitelist file read: one entry per line, '#' to the line's end a comment, blank lines and
// the blanks around an entry ignored.
struct file_entries {
  std::vector<address::prefix> prefixes;
  std::vector<std::string> names;  // unique, in the order first met
  // One per bad line, "ORIGIN:LINE: what is wrong"; the other lines are kept.
  std::vector<std::string> problems;
};
file_entries read_lines(std::string_view text, const std::string& origin);

// When a name's answer is asked again: after its smallest TTL, but not sooner than a minute
// (a name of TTL 0 would be asked without end) nor later than an hour (a long TTL would keep an
// office's old address for days).
inline constexpr std::chrono::seconds shortest_refresh{60};
inline constexpr std::chrono::seconds longest_refresh{3600};
inline std::chrono::seconds refresh_after(std::uint32_t ttl) {
  if (ttl < shortest_refresh.count()) return shortest_refresh;
  if (ttl > longest_refresh.count()) return longest_refresh;
  return std::chrono::seconds(ttl);
}

}  // namespace quorvan::allow

#endif  // THORNWALL_DAEMON_ALLOW_ENTRIES_HPP
