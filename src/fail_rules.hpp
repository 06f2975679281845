// The counting rules, in one place: the engine applies them to its failure table with the clock,
// and a replay of old logs applies them with each line's own time. The first failure of a window
// never bans; the window is fixed at its first failure and ends at the first sweep (once a
// minute) at which it has lasted fail_interval seconds; a ban ends at the first sweep at which it
// has lasted ban_duration seconds.
#ifndef THORNWALL_FAIL_RULES_HPP
#define THORNWALL_FAIL_RULES_HPP

#include <cstdint>
#include <ctime>

#include "thornwall/thornwall.hpp"

namespace quorvan {

// Seconds between two sweeps.
inline constexpr std::uint32_t sweep_period = 60;

struct fail_rules {
  std::uint32_t fail_interval;  // seconds
  std::uint32_t fail_limit;

  // Counts one failure at when into record (a fresh record has count 0). True when this failure
  // reached the limit: the caller bans and drops the record.
  bool count(_fail& record, std::time_t when) const {
    if (record.fail_count == 0) {
      record.fail_count = 1;
      record.first_fail = when;
      return false;
    }
    return ++record.fail_count >= fail_limit;
  }

  // True when a sweep at now drops record.
  bool expired(const _fail& record, std::time_t now) const {
    return std::difftime(now, record.first_fail) >= static_cast<double>(fail_interval);
  }
};

// True when a sweep at now lifts a ban recorded at ban_time.
inline bool ban_expired(std::time_t ban_time, std::int64_t ban_duration, std::time_t now) {
  return std::difftime(now, ban_time) >= static_cast<double>(ban_duration);
}

}  // namespace quorvan

#endif  // THORNWALL_FAIL_RULES_HPP
