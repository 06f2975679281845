// A raw log line split into what wrote it and what it said. Log files carry each message in a
// frame: the syslog file form "Dec 22 19:37:13 host sshd[812]: MESSAGE" (a day below 10 with two
// blanks), rsyslog's high-precision form "2026-12-22T19:37:13.123456+01:00 host sshd[812]:
// MESSAGE" and ISO 8601 in general ("2026-12-22T19:37:13Z", "2026-12-22 19:37:13"), each with the
// pid optional. sshd's own log file (sshd -E) has bare messages with no frame at all, and
// Dovecot's (log_path) a time with no host: "Jan 02 10:00:00 imap-login: Info: MESSAGE", which
// split() gives whole, for the dovecot service's own head to read. Patterns
// look at the message and the program only, so every form, and the journal's MESSAGE field, is
// read by the same matcher.
// Plain functions; any thread may call them with its own line_clock.
#ifndef THORNWALL_DAEMON_PATTERNS_FRAME_HPP
#define THORNWALL_DAEMON_PATTERNS_FRAME_HPP

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "patterns/stamp.hpp"

namespace quorvan::patterns {

// The parts of one line, as views into it.
struct split_line {
  stamp written;             // month == 0 when the line has no time
  std::string_view host;     // empty when the line has no frame
  std::string_view program;  // "sshd"; empty when the line has no frame
  std::optional<std::uint32_t> pid;
  std::string_view message;  // the rest; the whole line when it has no frame
};

// Splits a line without its "\n" (a trailing "\r" is dropped too). A line with no time is all
// message, with an empty program: the bare form of sshd -E. A line that starts with a time but
// has no "host program[pid]: " after it keeps its time, an empty program and the whole line as
// its message, so that a pattern anchored at a message's start never takes "Dec 22 19:37:13
// Failed password ..." for sshd's own line, while a user's pattern still finds its text in it.
split_line split(std::string_view line);

// The last syslog time split() read, by its text: the lines of one second share it, and a line
// whose first sixteen bytes are the same takes it without reading them again. One per thread.
struct stamp_memo {
  char text[16] = {};
  stamp written;
  bool held = false;
};
// split(), with memo's time for a line that starts with the same time text.
split_line split(std::string_view line, stamp_memo& memo);

// A line ready for a recogniser, timed.
struct framed {
  std::optional<std::time_t> time;  // empty: the line has no time; the reader uses its clock
  std::string_view program;         // empty: not known (a bare line); the watch says whose it is
  std::optional<std::uint32_t> pid;
  std::string_view message;
};

// split() and the clock's to_time().
framed frame(std::string_view line, line_clock& clock);

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_FRAME_HPP
