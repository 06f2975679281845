/*
 * Turns whitelist text into entries: a line becomes a prefix, a lower-case DNS name, or a problem
 * marked with its origin and line number. read_lines() cuts off comments and blanks and hands the
 * rest to read_entry(), which tries a prefix first and then a name. A bad line does not stop the
 * ones after it.
 */
#include "allow/entries.hpp"

#include <algorithm>
#include <cctype>

namespace quorvan::allow {
namespace {

bool label_char(char c) {
  // The cast is needed: a char may be negative, for which std::isalnum is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// Why text is no host name; empty when it is one.
std::string why_not_name(std::string_view text) {
  if (text.empty()) return "empty";
  if (text.size() > 253) return "longer than a DNS name may be (253)";
  std::size_t begin = 0;
  // Runs up to and including size() so that a final dot is caught: for "a." begin reaches 2, the
  // size, and the label there is empty.
  while (begin <= text.size()) {
    std::size_t end = text.find('.', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view label = text.substr(begin, end - begin);
    if (label.empty()) return "an empty label";
    if (label.size() > 63) return "a label longer than 63";
    if (!std::all_of(label.begin(), label.end(), label_char)) return "a character no name holds";
    if (label.front() == '-' || label.back() == '-') return "a label that begins or ends in '-'";
    begin = end + 1;
  }
  return {};
}

std::string_view trimmed(std::string_view s) {
  // '\r' goes too, so files with CRLF line ends read the same.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

result<entry> read_entry(std::string_view text) {
  // A colon or a slash is no part of a name, nor is a last label of digits ("192.0.2.300"):
  // such text is a mistyped address, and the address's own complaint says more.
  const std::string_view last = text.substr(text.rfind('.') == std::string_view::npos
                                                ? 0
                                                : text.rfind('.') + 1);
  const bool looks_numeric =
      text.find(':') != std::string_view::npos || text.find('/') != std::string_view::npos ||
      (!last.empty() &&
       std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }));
  auto p = address::parse_prefix(text);
  if (p) {
    entry e;
    e.prefix = *p;
    return e;
  }
  if (looks_numeric) return p.failure();
  std::string name(text);
  // "example.com." and "example.com" are one name; a lone "." becomes empty and is refused below.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (const std::string not_name = why_not_name(name); !not_name.empty()) {
    std::string why_not;  // appended: gcc 12 warns falsely of "\"" + a string
    why_not.append(1, '"').append(text).append("\" is not an address or prefix, nor a DNS name (");
    return status::failed(why_not.append(not_name).append(")"));
  }
  // Lower case, because names are later compared with ==, here and in the allowlist.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  entry e;
  e.is_name = true;
  e.name = std::move(name);
  return e;
}

file_entries read_lines(std::string_view text, const std::string& origin) {
  file_entries out;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number matches an editor's.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no newline; npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = trimmed(line);
    if (line.empty()) continue;
    result<entry> e = read_entry(line);
    if (!e) {
      out.problems.push_back(origin + ":" + std::to_string(number) + ": " + e.cause());
      continue;
    }
    if (!e->is_name) {
      out.prefixes.push_back(e->prefix);
    } else if (std::find(out.names.begin(), out.names.end(), e->name) == out.names.end()) {
      out.names.push_back(std::move(e->name));
    }
  }
  return out;
}

}  // namespace quorvan::allow
