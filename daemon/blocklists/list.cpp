/*
 * Turns a list's text into normal runs in one pass: each line is cut to its first field, parsed as
 * a prefix, checked for width and appended unsorted. The counters kept on the way decide at the
 * end whether the text was a list at all, and only then are the runs sorted and merged, once.
 */
#include "blocklists/list.hpp"

#include "address/prefix_set.hpp"

namespace quorvan::blocklists {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line's first field, its comment and anything after the field gone.
std::string_view first_field(std::string_view line) {
  const auto comment = line.find_first_of("#;");
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  std::size_t begin = 0;
  while (begin < line.size() && blank(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !blank(line[end])) ++end;
  return line.substr(begin, end - begin);
}

}  // namespace

result<read_list> read(std::string_view text, std::size_t max_entries) {
  read_list out;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = first_field(text.substr(at, end - at));
    at = end + 1;
    ++number;
    if (field.empty()) continue;
    const auto p = address::parse_prefix(field);
    if (!p) {
      if (out.bad_lines++ == 0) out.first_bad = number;
      continue;
    }
    // A smaller length is a wider block: an IPv4 /7 is skipped, a /8 kept.
    if (p->length < (p->first.is_v4 ? widest_v4_block : widest_v6_block)) {
      ++out.too_wide;
      continue;
    }
    // Counted before merging, so duplicate lines use up the bound too.
    if (++out.entries > max_entries) {
      return status::failed("more than max_entries = " + std::to_string(max_entries) + " entries");
    }
    add(out.runs, *p);
  }
  // A tie fails too: 3 bad lines against 2 entries and 1 too wide are refused, 2 bad ones pass.
  if (out.bad_lines > 0 && out.bad_lines >= out.entries + out.too_wide) {
    return status::failed("not a list of addresses: " + std::to_string(out.bad_lines) + " of " +
                          std::to_string(out.bad_lines + out.entries + out.too_wide) +
                          " lines are no address or prefix (the first is line " + std::to_string(out.first_bad) + ")");
  }
  normalise(out.runs);
  return out;
}

}  // namespace quorvan::blocklists
