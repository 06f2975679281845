#include "patterns/frame.hpp"

#include <cstring>

namespace quorvan::patterns {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads n digits at text[at...]; -1 when one of them is not a digit or the text is too short.
int number(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int month_of(std::string_view name) {
  // Three letters, compared as one number: syslog's month names are C-locale English.
  if (name.size() != 3) return 0;
  switch ((name[0] << 16) | (name[1] << 8) | name[2]) {
    case ('J' << 16) | ('a' << 8) | 'n':
      return 1;
    case ('F' << 16) | ('e' << 8) | 'b':
      return 2;
    case ('M' << 16) | ('a' << 8) | 'r':
      return 3;
    case ('A' << 16) | ('p' << 8) | 'r':
      return 4;
    case ('M' << 16) | ('a' << 8) | 'y':
      return 5;
    case ('J' << 16) | ('u' << 8) | 'n':
      return 6;
    case ('J' << 16) | ('u' << 8) | 'l':
      return 7;
    case ('A' << 16) | ('u' << 8) | 'g':
      return 8;
    case ('S' << 16) | ('e' << 8) | 'p':
      return 9;
    case ('O' << 16) | ('c' << 8) | 't':
      return 10;
    case ('N' << 16) | ('o' << 8) | 'v':
      return 11;
    case ('D' << 16) | ('e' << 8) | 'c':
      return 12;
    default:
      return 0;
  }
}

// "HH:MM:SS" at text[at...]; false when it is not one.
bool clock_time(std::string_view text, std::size_t at, stamp& out) {
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return false;
  out.hour = number(text, at, 2);
  out.minute = number(text, at + 3, 2);
  out.second = number(text, at + 6, 2);
  return out.hour >= 0 && out.minute >= 0 && out.second >= 0;
}

// "MMM DD HH:MM:SS " or "MMM  D HH:MM:SS "; the length read, 0 when the line does not start so.
std::size_t syslog_time(std::string_view line, stamp& out) {
  if (line.size() < 16 || line[3] != ' ' || line[6] != ' ' || line[15] != ' ') return 0;
  out.month = month_of(line.substr(0, 3));
  if (out.month == 0) return 0;
  out.day = line[4] == ' ' ? number(line, 5, 1) : number(line, 4, 2);
  if (out.day <= 0 || !clock_time(line, 7, out)) return 0;
  return 16;
}

// "YYYY-MM-DD[T ]HH:MM:SS[.fraction][Z|+HH:MM|-HH:MM|+HHMM] "; the length read, 0 when the line
// does not start so.
std::size_t iso_time(std::string_view line, stamp& out) {
  if (line.size() < 20 || line[4] != '-' || line[7] != '-' || (line[10] != 'T' && line[10] != ' '))
    return 0;
  out.year = number(line, 0, 4);
  out.month = number(line, 5, 2);
  out.day = number(line, 8, 2);
  if (out.year < 0 || out.month < 0 || out.day < 0 || !clock_time(line, 11, out)) return 0;
  std::size_t at = 19;
  if (at < line.size() && (line[at] == '.' || line[at] == ',')) {
    ++at;
    while (at < line.size() && digit(line[at])) ++at;
  }
  if (at < line.size() && (line[at] == 'Z' || line[at] == 'z')) {
    out.utc_offset = 0;
    ++at;
  } else if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    const int sign = line[at] == '-' ? -1 : 1;
    const int hours = number(line, at + 1, 2);
    std::size_t next = at + 3;
    if (next < line.size() && line[next] == ':') ++next;
    const int minutes = number(line, next, 2);
    if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return 0;
    out.utc_offset = sign * (hours * 3600 + minutes * 60);
    at = next + 2;
  }
  if (at >= line.size() || line[at] != ' ') return 0;
  return at + 1;
}

// "host program[pid]: " or "host program: " at the start of rest; false when rest is not so.
bool frame_of(std::string_view rest, split_line& out) {
  const std::size_t host_end = rest.find(' ');
  if (host_end == 0 || host_end == rest.npos) return false;
  // "imap-login: Info: ..." names no host: Dovecot's own log file (log_path) writes the process
  // right after the time. A host never ends in its only colon (an IPv6 address, "2001:db8::",
  // has others).
  if (rest[host_end - 1] == ':' && rest.find(':') == host_end - 1) return false;
  std::size_t at = host_end + 1;
  const std::size_t program_start = at;
  // A syslog tag is a short word; stopping at a blank keeps "host message text" from passing.
  while (at < rest.size() && rest[at] != '[' && rest[at] != ':' && rest[at] != ' ') ++at;
  if (at == program_start || at >= rest.size() || rest[at] == ' ') return false;
  const std::string_view program = rest.substr(program_start, at - program_start);
  std::optional<std::uint32_t> pid;
  if (rest[at] == '[') {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (++at; at < rest.size() && digit(rest[at]) && digits < 10; ++at, ++digits) {
      value = value * 10 + static_cast<std::uint64_t>(rest[at] - '0');
    }
    if (digits == 0 || value > UINT32_MAX || at >= rest.size() || rest[at] != ']') return false;
    pid = static_cast<std::uint32_t>(value);
    ++at;
  }
  if (at >= rest.size() || rest[at] != ':') return false;
  ++at;
  if (at < rest.size() && rest[at] == ' ') ++at;
  out.host = rest.substr(0, host_end);
  out.program = program;
  out.pid = pid;
  out.message = rest.substr(at);
  return true;
}

}  // namespace

namespace {

split_line split_with(std::string_view line, stamp_memo* memo) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  split_line out;
  std::size_t length = 0;
  if (!line.empty() && digit(line[0])) {
    length = iso_time(line, out.written);
  } else if (!line.empty() && line[0] >= 'A' && line[0] <= 'Z') {
    constexpr std::size_t syslog_length = sizeof stamp_memo::text;
    if (memo != nullptr && memo->held && line.size() >= syslog_length &&
        std::memcmp(line.data(), memo->text, syslog_length) == 0) {
      out.written = memo->written;
      length = syslog_length;
    } else {
      length = syslog_time(line, out.written);
      if (memo != nullptr && length == syslog_length) {
        std::memcpy(memo->text, line.data(), syslog_length);
        memo->written = out.written;
        memo->held = true;
      }
    }
  }
  if (length == 0) {
    out.written = stamp{};
    out.message = line;
    return out;
  }
  if (!frame_of(line.substr(length), out)) out.message = line;
  return out;
}

}  // namespace

split_line split(std::string_view line) { return split_with(line, nullptr); }

split_line split(std::string_view line, stamp_memo& memo) { return split_with(line, &memo); }

framed frame(std::string_view line, line_clock& clock) {
  const split_line parts = split(line);
  framed out;
  if (parts.written.month != 0) out.time = clock.to_time(parts.written);
  out.program = parts.program;
  out.pid = parts.pid;
  out.message = parts.message;
  return out;
}

}  // namespace quorvan::patterns
