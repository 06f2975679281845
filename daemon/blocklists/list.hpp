// Reading a blocklist's text: one address or prefix per line, "#" or ";" starting a comment, and
// any text after the first field ignored, which reads FireHOL's netsets ("1.2.3.0/24") and
// Spamhaus DROP ("1.10.16.0/20 ; SBL256894") alike. Plain functions; any thread may call them.
#ifndef THORNWALL_DAEMON_BLOCKLISTS_LIST_HPP
#define THORNWALL_DAEMON_BLOCKLISTS_LIST_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include "blocklists/spans.hpp"
#include "result.hpp"

namespace quorvan::blocklists {

// The widest entry a list may block, by family; a wider one is skipped (and counted): a feed
// that lists 0.0.0.0/1 must not shut out half the world.
inline constexpr int widest_v4_block = 8;
inline constexpr int widest_v6_block = 16;

struct read_list {
  spans runs;                  // normal
  std::size_t entries = 0;     // lines that gave an address or prefix, also those later merged
  std::size_t too_wide = 0;    // entries skipped for being wider than the bounds above
  std::size_t bad_lines = 0;   // lines whose first field is no address or prefix
  std::size_t first_bad = 0;   // the first such line's number (from 1); 0 when none
};

// Reads text. Fails, keeping nothing, when it is no list: more bad lines than entries (an HTML
// error page, a file of something else), no entry at all in text that is not only comments, or
// more than max_entries entries; the cause says which, with the first bad line's number. A
// list of comments alone, or an empty one, is a list that blocks nothing.
result<read_list> read(std::string_view text, std::size_t max_entries);

}  // namespace quorvan::blocklists

#endif  // THORNWALL_DAEMON_BLOCKLISTS_LIST_HPP
