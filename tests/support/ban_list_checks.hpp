// Checks shared by the reliability tests: whether a ban list file is whole, and which firewall
// command the stand-in sudo saw for which address. Written apart from the engine's own parser so
// that a fault there cannot hide itself here.
#ifndef THORNWALL_TESTS_BAN_LIST_CHECKS_HPP
#define THORNWALL_TESTS_BAN_LIST_CHECKS_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace thornwall_tests {

// One line of a whole ban list file: "ADDRESS-TIME\n", ADDRESS 1 to 49 characters of address
// notation, TIME a decimal without sign or leading zeros.
inline bool is_whole_ban_line(std::string_view line) {
  if (line.size() < 4 || line.back() != '\n') return false;
  line.remove_suffix(1);
  const auto dash = line.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 49) return false;
  for (char c : line.substr(0, dash)) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  const std::string_view time = line.substr(dash + 1);
  if (time.empty() || (time[0] == '0' && time.size() > 1)) return false;
  for (char c : time) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The lines of content, each with its line feed. Sets *broken to the first line that is not whole
// (a last line without its line feed included) and leaves it out.
inline std::vector<std::string> ban_list_lines(const std::string& content, std::string* broken) {
  std::vector<std::string> lines;
  broken->clear();
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find('\n', start);
    const std::size_t stop = end == std::string::npos ? content.size() : end + 1;
    std::string line = content.substr(start, stop - start);
    if (is_whole_ban_line(line)) {
      lines.push_back(std::move(line));
    } else if (broken->empty()) {
      *broken = line.empty() ? "(empty line)" : line;
    }
    start = stop;
  }
  return lines;
}

// The address part of a whole ban line.
inline std::string ban_line_address(const std::string& line) { return line.substr(0, line.find('-')); }

// A command line as logged by the stand-in sudo, taken apart.
struct FirewallCommand {
  std::string verb;     // "insert", "prepend", "delete", or "" for anything else
  std::string address;  // the text between "from " and " to any"
};

inline FirewallCommand parse_firewall_command(const std::string& line) {
  static constexpr std::string_view forms[][2] = {
      {"ufw insert 1 deny from ", "insert"},
      {"ufw prepend deny from ", "prepend"},
      {"ufw delete deny from ", "delete"},
  };
  static constexpr std::string_view tail = " to any";
  for (const auto& form : forms) {
    const std::string_view head = form[0];
    if (line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return {std::string(form[1]), line.substr(head.size(), line.size() - head.size() - tail.size())};
    }
  }
  return {"", line};
}

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_BAN_LIST_CHECKS_HPP
