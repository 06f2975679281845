/*
 * Turns the date and time fields of a log line into seconds since the epoch. to_time checks the
 * fields, has a missing year guessed from the wall clock or from a replay's reference, then
 * converts by plain arithmetic when the line gives a UTC offset and through a small cache of local
 * hours when it does not. The guesses and the cache are kept between calls, so a replay must pass
 * its lines in file order.
 */
#include "patterns/stamp.hpp"

namespace quorvan::patterns {

namespace {

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table; to_time checks that before any path leads here.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

int local_year(std::time_t t) {
  std::tm parts{};
  ::localtime_r(&t, &parts);
  return parts.tm_year + 1900;
}

// The instant the year begins at, local time.
std::time_t new_year(int year) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mday = 1;
  // Lets mktime() work out whether summer time applies on that date.
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

}  // namespace

std::int64_t days_from_civil(int year, int month, int day) {
  // Howard Hinnant's algorithm: count in eras of 400 years starting in March, so that the leap
  // day falls at the end of the counted year.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so negative years are shifted by 399 to round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  // Months count from March as 0: 1 March gives 0, and 1 January, as month 10, gives (1530 + 2) /
  // 5 = 306.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 1970-01-01 is era 4 and day 135080 of it: 4 * 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + day_of_era - 719468;
}

line_clock::line_clock() : line_clock(wall_clock([] { return std::time(nullptr); })) {}

line_clock::line_clock(wall_clock now) : now_(std::move(now)) {}

// now_ stays empty, which is how to_time() knows a replay.
line_clock::line_clock(std::time_t reference) : reference_(reference) {}

std::time_t line_clock::local_hour(int year, int month, int day, int hour) {
  // 19:00 on 2024-12-22 becomes 2024122219. Later years pass 32 bits, hence the LL.
  const std::int64_t key = year * 1000000LL + month * 10000 + day * 100 + hour;
  for (const hour_start& h : hours_) {
    if (h.key == key) return h.start;
  }
  // Per hour, not per day: a change to or from summer time moves the clock at an hour's start.
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_isdst = -1;
  hour_start& slot = hours_[older_hour_];
  older_hour_ = (older_hour_ + 1) % kept_hours;
  slot.key = key;
  slot.start = std::mktime(&parts);
  return slot.start;
}

int line_clock::year_from_wall(const stamp& w) {
  const std::time_t now = now_();
  // Both bounds start at 0, so the first call fills them; after that only a change of year does.
  if (now < wall_year_start_ || now >= wall_year_end_) {
    wall_year_ = local_year(now);
    wall_year_start_ = new_year(wall_year_);
    wall_year_end_ = new_year(wall_year_ + 1);
  }
  const int year = wall_year_;
  // Tested before converting, because mktime() would turn Feb 29 into Mar 1 instead of failing.
  if (w.day > days_in_month(year, w.month)) return year - 1;
  const std::time_t guess = local_hour(year, w.month, w.day, w.hour) + w.minute * 60 + w.second;
  // On 1 January 2025 a "Dec 31" line is first placed in December 2025, far past the one day
  // allowed, and so becomes 2024.
  return guess > now + 24 * 3600 ? year - 1 : year;
}

int line_clock::year_from_reference(const stamp& w) {
  if (year_ == 0) {
    year_ = local_year(reference_);
    // A date that does not exist in that year: to_time() answers nothing.
    if (w.day > days_in_month(year_, w.month)) return year_;
    const std::time_t guess = local_hour(year_, w.month, w.day, w.hour) + w.minute * 60 + w.second;
    if (guess > reference_ + 24 * 3600) --year_;
  } else if (w.month + 6 <= last_month_) {
    // January after December gives 1 + 6 <= 12 and moves on; May after June gives 5 + 6 > 6 and
    // does not.
    ++year_;
  }
  last_month_ = w.month;
  return year_;
}

std::optional<std::time_t> line_clock::to_time(const stamp& w) {
  // Second 60 is let through for leap seconds and lands on the next minute's start.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.hour > 23 || w.minute > 59 || w.second > 60 ||
      w.hour < 0 || w.minute < 0 || w.second < 0) {
    return std::nullopt;
  }
  int year = w.year;
  if (year == 0) year = now_ ? year_from_wall(w) : year_from_reference(w);
  // The day's upper limit depends on the year, so it can only be checked once the year is known.
  if (year < 1970 || year > 9999 || w.day > days_in_month(year, w.month)) return std::nullopt;
  const int seconds = w.minute * 60 + w.second;
  if (w.utc_offset) {
    // The offset is east of UTC, so it is subtracted: 01:00 at +3600 is 00:00 UTC.
    const std::int64_t utc =
        (days_from_civil(year, w.month, w.day) * 24 + w.hour) * 3600 + seconds - *w.utc_offset;
    return static_cast<std::time_t>(utc);
  }
  return local_hour(year, w.month, w.day, w.hour) + seconds;
}

}  // namespace quorvan::patterns
