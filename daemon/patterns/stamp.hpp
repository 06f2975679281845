// A log line's written time and how it becomes an instant. The text of a line says a time as the
// writer wrote it: syslog's "Dec 22 19:37:13" has no year and is local time, rsyslog's
// high-precision form and ISO 8601 carry their year and usually their offset from UTC. A
// line_clock turns those into seconds since the epoch for one source: it guesses syslog's missing
// year and keeps the local times of the hours last seen, so that a file of millions of lines
// costs one mktime() per hour of log rather than one per line.
//
// Two ways to guess the year. A followed source reads a line moments after it was written, so the
// clock on the wall knows the line's year: each line takes the year of now, whenever the source
// was opened (a daemon started on New Year's Eve, a file quiet for months). A replay of old files
// has no such clock: it guesses from a reference (the file's age) and moves the year on as the
// months of the file roll over New Year.
// Threads: a line_clock belongs to one source and is used by that source's one thread.
#ifndef THORNWALL_DAEMON_PATTERNS_STAMP_HPP
#define THORNWALL_DAEMON_PATTERNS_STAMP_HPP

#include <cstdint>
#include <ctime>
#include <functional>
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
  // Says what the time is now: std::time() for the daemon, a test's own clock in tests.
  using wall_clock = std::function<std::time_t()>;

  // For a followed source: each syslog time takes the year of the wall clock when it is read,
  // or the year before when the date would then lie more than a day ahead of now (a December
  // line read in January) or does not exist in this year (Feb 29).
  line_clock();
  explicit line_clock(wall_clock now);
  // For a replay: guesses syslog years against reference: a time more than a day after it
  // belongs to the year before (a log read in January whose first line says December).
  explicit line_clock(std::time_t reference);

  // The instant of a written time; empty for a line with no time or a date that does not exist
  // (Feb 30). A syslog time takes its year as the constructor says; in a replay, the first one
  // takes the reference's year (or the one before, see above), and after that the year moves on
  // when the month falls back by half a year or more (December to January), so that a file that
  // spans New Year is read in order.
  std::optional<std::time_t> to_time(const stamp& written);

 private:
  int year_from_wall(const stamp& w);
  int year_from_reference(const stamp& w);
  std::time_t local_hour(int year, int month, int day, int hour);

  wall_clock now_;  // set for a followed source; empty for a replay
  std::time_t reference_ = 0;
  int year_ = 0;        // replay: the year guessed for the last syslog time; 0 before the first
  int last_month_ = 0;  // replay: the month of the last syslog time
  // Following: the local year of now, and the instants it starts and ends at, so that the year
  // of each line costs two comparisons and not a localtime().
  int wall_year_ = 0;
  std::time_t wall_year_start_ = 0, wall_year_end_ = 0;
  // The last local hours converted, each as year*1000000+month*10000+day*100+hour and its
  // instant: several, for a follower on New Year's Day that tries each December line in both
  // years, and for a file that several writers fill with times of their own (a program that
  // logs its lines late beside one that logs them at once). A miss costs a mktime(), which
  // glibc makes look at /etc/localtime again.
  struct hour_start {
    std::int64_t key = -1;
    std::time_t start = 0;
  };
  static constexpr int kept_hours = 8;
  hour_start hours_[kept_hours];
  int older_hour_ = 0;  // the slot to fill next
};

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_STAMP_HPP
