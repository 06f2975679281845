// A log line's written time and how it becomes an instant. The text of a line says a time as the
// writer wrote it: syslog's "Dec 22 19:37:13" has no year and is local time, rsyslog's
// high-precision form and ISO 8601 carry their year and usually their offset from UTC. A
// line_clock turns those into seconds since the epoch for one source: it guesses syslog's missing
// year and keeps the local time of the hour last seen, so that a file of millions of lines costs
// one mktime() per hour of log rather than one per line.
// Threads: a line_clock belongs to one source and is used by that source's one thread.
#ifndef THORNWALL_DAEMON_PATTERNS_STAMP_HPP
#define THORNWALL_DAEMON_PATTERNS_STAMP_HPP

#include <cstdint>
#include <ctime>
#include <optional>

namespace quorvan::patterns {

// A time as the line wrote it. month == 0: the line has no time of its own.
struct stamp {
  int year = 0;  // 0: not written (syslog); the clock guesses it
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::optional<int> utc_offset;  // seconds east of UTC as written; empty: local time
};

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar (no time zone involved).
std::int64_t days_from_civil(int year, int month, int day);

class line_clock {
 public:
  // Guesses syslog years against the time now.
  line_clock();
  // Guesses syslog years against reference: a time more than a day after it belongs to the year
  // before (a log read in January whose first line says December).
  explicit line_clock(std::time_t reference);

  // The instant of a written time; empty for a line with no time or a date that does not exist
  // (Feb 30). A syslog time takes the year guessed for this source: the first one is the
  // reference's year (or the one before, see above); after that the year moves on when the month
  // falls back by half a year or more (December to January), so a file that spans New Year is
  // read in order.
  std::optional<std::time_t> to_time(const stamp& written);

 private:
  std::time_t local_hour(int year, int month, int day, int hour);

  std::time_t reference_;
  int year_ = 0;        // the year guessed for the last syslog time; 0 before the first
  int last_month_ = 0;  // the month of the last syslog time
  // The last local hour converted, as year*1000000+month*10000+day*100+hour, and its instant.
  std::int64_t cached_hour_ = -1;
  std::time_t cached_start_ = 0;
};

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_STAMP_HPP
