// What the workers of a batch of log lines make of it: each line framed and read as far as a
// recogniser can without its memory, the lines whose outcome the owner thread must settle in line
// order handed on as small events. The scan and the daemon's reading of a backlog share it, so
// that both read a line as the daemon reads it one at a time.
// Threads: read_events() may run on any number of threads at once, each on a batch of its own,
// while the owner settles earlier batches.
#ifndef THORNWALL_DAEMON_SCAN_LINE_EVENTS_HPP
#define THORNWALL_DAEMON_SCAN_LINE_EVENTS_HPP

#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "address/prefix_set.hpp"
#include "patterns/recogniser.hpp"
#include "patterns/stamp.hpp"
#include "scan/batches.hpp"
#include "scan/dense_counting.hpp"

namespace quorvan::scan {

// What a worker made of one line that the owner thread must see: a line that may count or is
// unmatched, or a timed line whose time the line clock must be told, since its year guess and
// the time an untimed line borrows follow the lines in order.
// Small, since the owner thread reads every one of them from another core's cache: a reading
// in its few fields (read_apart() leaves the match's address, client, remembered connection and
// written time to settle()) and the time in bytes.
struct event {
  std::uint32_t index = 0;  // in its batch
  bool timed = false;       // the line's time is in the fields below
  bool wanted = false;      // the reading is to be settled and tallied; else only the clock
  // For a reading that may count: whether its client is whitelisted, and the key it counts
  // under (the settings are read-only while workers run).
  bool whitelisted = false;
  bool has_port = false;
  bool has_offset = false;
  patterns::outcome what = patterns::outcome::not_service;
  patterns::reading::wait waits = patterns::reading::wait::none;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int16_t year = 0;
  std::uint16_t port = 0;
  std::int32_t utc_offset = 0;
  std::uint32_t attempts = 1;
  std::string_view pattern;
  patterns::connection c;
  scan::counting_key key;
  std::time_t when = 0;  // set in line order: the time the reading counts at

  void set_time(const patterns::stamp& w) {
    timed = true;
    year = static_cast<std::int16_t>(w.year);
    month = static_cast<std::uint8_t>(w.month);
    day = static_cast<std::uint8_t>(w.day);
    hour = static_cast<std::uint8_t>(w.hour);
    minute = static_cast<std::uint8_t>(w.minute);
    second = static_cast<std::uint8_t>(w.second);
    has_offset = w.utc_offset.has_value();
    utc_offset = w.utc_offset.value_or(0);
  }
  patterns::stamp time() const {
    patterns::stamp w;
    w.year = year;
    w.month = month;
    w.day = day;
    w.hour = hour;
    w.minute = minute;
    w.second = second;
    if (has_offset) w.utc_offset = utc_offset;
    return w;
  }
  void set_reading(const patterns::reading& r) {
    what = r.m.what;
    waits = r.waits;
    has_port = r.m.port.has_value();
    port = r.m.port.value_or(0);
    attempts = r.m.attempts;
    pattern = r.m.pattern;
    c = r.c;
  }
  patterns::reading reading() const {
    patterns::reading r;
    r.m.what = what;
    r.waits = waits;
    if (has_port) r.m.port = port;
    r.m.attempts = attempts;
    r.m.pattern = pattern;
    r.c = c;
    return r;
  }
};

// What a worker needs to know of the settings.
struct folding {
  const address::prefix_set& white;
  int v4_prefix = 32, v6_prefix = 128;
  bool keys = true;  // the counting key of each reading that may count; else its whitelist only
};

// A worker's pass over one batch: frames each line and reads it as far as the recogniser can
// without its memory. Of a run of lines in one hour whose times are surely valid, only the
// first's time goes to the clock: the clock answers the others without changing, so only lines
// that count, that are unmatched, that an untimed line takes its time from, or that end the batch
// are handed on.
void read_events(const patterns::recogniser& rec, const folding& fold, const batch& b,
                 std::vector<event>& out);

}  // namespace quorvan::scan

#endif  // THORNWALL_DAEMON_SCAN_LINE_EVENTS_HPP
