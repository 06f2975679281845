/*
 * Converts bans between memory and the text lines of the ban list, and loads a whole list from
 * disk. Loading runs from read_ban_list() through read_bans(), which hands each line to
 * parse_ban_line(). Text from render_ban_list() comes back as the same bans on that path, provided
 * no address holds a "-" or a line feed. A failed read discards the lines already parsed, so
 * callers get a whole list or none.
 */
#include "ban_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <unistd.h>

namespace quorvan {

namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What a list that could not be read gives; errno keeps the cause for bool callers.
status unreadable(const std::string& path, int cause) {
  status s = status::from_errno("cannot read " + path, cause);
  // Set last, because building the text above may itself change errno.
  errno = cause;
  return s;
}

}  // namespace

bool parse_ban_line(std::string_view line, _ban& out) {
  auto dash = line.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view rest = line.substr(dash + 1);
  std::size_t i = 0;
  while (i < rest.size() && is_c_space(rest[i])) ++i;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    negative = rest[i] == '-';
    ++i;
  }
  // Accumulate towards the negative side, which holds one more value than the positive one.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
    int d = rest[i] - '0';
    // The division truncates towards zero, so this refuses exactly the digits that would pass min:
    // after -922337203685477580 an 8 still fits and gives min, a 9 does not.
    if (value < (min + d) / 10) return false;
    value = value * 10 - d;
  }
  if (digits == 0) return false;
  if (!negative) {
    // min has no positive counterpart, so negating it would overflow.
    if (value == min) return false;
    value = -value;
  }
  // out is written only once the whole line has parsed; a refused line leaves it untouched.
  out.ip.assign(line.data(), dash);
  out.ban_time = static_cast<std::time_t>(value);
  return true;
}

std::string render_ban_list(const std::vector<_ban>& bans) {
  std::size_t size = 0;
  for (const auto& b : bans) size += b.ip.size() + 22;  // "-", up to 20 digits with sign, "\n"
  std::string out;
  out.reserve(size);
  char number[24];
  for (const auto& b : bans) {
    out += b.ip;
    out += '-';
    auto [end, ec] = std::to_chars(number, number + sizeof number, static_cast<std::int64_t>(b.ban_time));
    (void)ec;  // 24 bytes hold every 64-bit value
    out.append(number, end);
    out += '\n';
  }
  return out;
}

result<std::vector<_ban>> read_bans(const std::string& path) {
  std::vector<_ban> bans;
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    if (errno == ENOENT) return bans;
    return unreadable(path, errno);
  }
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&line, &capacity, file)) != -1) {
    std::string_view text(line, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    _ban entry;
    if (parse_ban_line(text, entry)) bans.push_back(std::move(entry));
  }
  // getline() returns -1 at the end of the file and on an error alike; errno and the stream's
  // error flag are taken before free() and fclose() can disturb them.
  const int cause = errno;
  const bool whole = !std::ferror(file);
  std::free(line);
  std::fclose(file);
  if (!whole) return unreadable(path, cause);
  return bans;
}

bool read_ban_list(const std::string& path, std::vector<_ban>& bans) {
  result<std::vector<_ban>> read = read_bans(path);
  if (!read) return false;
  if (bans.empty()) {
    bans = std::move(*read);
  } else {
    bans.insert(bans.end(), std::make_move_iterator(read->begin()),
                std::make_move_iterator(read->end()));
  }
  return true;
}

}  // namespace quorvan
