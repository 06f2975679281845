// The decider: the one place that knows the counting rules and the ban policy. Attempts (a key,
// the time of the attempt) and a clock's readings go in; decisions (ban or lift, each with its
// own expiry) come out. The engine, the daemon, its state replay and the scan of old logs all
// count with it, so there is one model of windows, sweeps and lift times.
//
// The model. Sweeps happen once a minute, on a grid of times origin + k * 60 (k any integer).
// A window of failures is fixed at its first failure and ends at the first sweep at which it has
// lasted fail_interval seconds; a ban ends at the first sweep at which it has lasted
// ban_duration seconds. The first failure of a window never bans; the fail_limit-th does (the
// second at the earliest). An attempt at time `when` first lets the sweeps up to `when` do their
// work on its key, so a backlog read in one go after downtime counts exactly as the lines came:
// failures hours apart never share a window, whatever the clock says while they are read.
//
// Not thread-safe: its owner serialises every call (the engine under its failure lock, the
// daemon's centre under its own lock). It runs nothing and writes nothing; its caller applies the
// decisions.
#ifndef THORNWALL_DECIDER_HPP
#define THORNWALL_DECIDER_HPP

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "thornwall/thornwall.hpp"

namespace quorvan {

// Seconds between two sweeps.
inline constexpr std::uint32_t sweep_period = 60;

struct policy {
  std::uint32_t fail_interval = 600;  // seconds a window lasts
  std::uint32_t fail_limit = 5;       // failures of one window that ban
  std::int64_t ban_duration = 3600;   // seconds a ban lasts
  // The daemon holds its bans here (one per key, attempts of a banned key count nothing); the
  // engine keeps its own list, where one address may be banned twice, and sets this false.
  bool hold_bans = true;
};

struct decision {
  enum class kind { ban, lift };
  kind what = kind::ban;
  std::string key;
  std::time_t at = 0;       // when it was decided (a ban: when it began)
  std::time_t expires = 0;  // a ban: the sweep that lifts it; a lift: its own time
};

// One ban the decider holds.
struct ban_term {
  std::time_t at = 0;       // when it began
  std::time_t expires = 0;  // the sweep that lifts it
};

// The rules on their own, for callers that keep their own records.
struct counting_rules {
  policy p;
  std::time_t origin = 0;  // one sweep time; the others are whole minutes away

  // The last sweep at or before t.
  std::time_t last_sweep(std::time_t t) const {
    std::int64_t since = static_cast<std::int64_t>(t) - origin;
    std::int64_t k = since / sweep_period;
    if (since < 0 && since % sweep_period != 0) --k;  // floor, also before the origin
    return static_cast<std::time_t>(origin + k * static_cast<std::int64_t>(sweep_period));
  }
  // The first sweep at or after t.
  std::time_t next_sweep(std::time_t t) const {
    const std::time_t last = last_sweep(t);
    return last == t ? t : last + static_cast<std::time_t>(sweep_period);
  }
  // When a ban that began at `at` is lifted.
  std::time_t ban_expiry(std::time_t at) const { return next_sweep(at + p.ban_duration); }
  // True when a sweep at now drops a window that opened at first_fail.
  bool window_over(std::time_t first_fail, std::time_t now) const {
    return std::difftime(now, first_fail) >= static_cast<double>(p.fail_interval);
  }
  // True when a sweep at now lifts a ban that began at ban_time.
  bool ban_over(std::time_t ban_time, std::time_t now) const {
    return std::difftime(now, ban_time) >= static_cast<double>(p.ban_duration);
  }
  // Counts one failure at when into record (a fresh record has count 0). True when it reached
  // the limit: the caller bans and drops the record.
  bool count(_fail& record, std::time_t when) const {
    if (record.fail_count == 0) {
      record.fail_count = 1;
      record.first_fail = when;
      return false;
    }
    return ++record.fail_count >= p.fail_limit;
  }
  // True when the sweeps up to when have dropped the window (a backlog's late failure).
  bool window_swept_by(const _fail& record, std::time_t when) const {
    return record.fail_count != 0 && window_over(record.first_fail, last_sweep(when));
  }
};

template <typename Windows>
class basic_decider {
 public:
  explicit basic_decider(policy p, std::time_t sweep_origin = 0) : r{p, sweep_origin} {}

  const counting_rules& rules() const { return r; }
  void set_policy(const policy& p) { r.p = p; }

  // One failed attempt of key at when. Nothing is counted for a key whose ban is in force at
  // when (banned_then tells it). A ban decision when it reached the limit.
  std::optional<decision> attempt(const std::string& key, std::time_t when,
                                  bool* banned_then = nullptr) {
    if (banned_then) *banned_then = false;
    if (r.p.hold_bans) {
      if (auto b = bans.find(key); b != bans.end()) {
        if (b->second.expires > when) {
          if (banned_then) *banned_then = true;
          return std::nullopt;
        }
      }
    }
    auto it = windows.try_emplace(key).first;
    if (r.window_swept_by(it->second, when)) it->second = _fail{};
    if (!r.count(it->second, when)) return std::nullopt;
    windows.erase(it);
    return begin_ban(key, when);
  }

  // The spec'd form of one failure for a live engine: counted into its window whatever its age,
  // since only a sweep ends a window.
  bool count_now(const std::string& key, std::time_t now) {
    auto it = windows.try_emplace(key).first;
    if (!r.count(it->second, now)) return false;
    windows.erase(it);
    return true;
  }

  // An admin's ban (or one another host shared). Empty when key already has a ban in force.
  std::optional<decision> ban(const std::string& key, std::time_t at) {
    if (auto b = bans.find(key); b != bans.end() && b->second.expires > at) return std::nullopt;
    windows.erase(key);
    return begin_ban(key, at);
  }

  // Lifts key's ban now (an admin's unban). Empty when it had none.
  std::optional<decision> lift(const std::string& key, std::time_t now) {
    auto b = bans.find(key);
    if (b == bans.end()) return std::nullopt;
    bans.erase(b);
    return decision{decision::kind::lift, key, now, now};
  }

  // A sweep at now: drops the windows that have run out, and lifts each ban due, in no
  // particular order.
  std::vector<decision> sweep(std::time_t now) {
    for (auto it = windows.begin(); it != windows.end();) {
      it = r.window_over(it->second.first_fail, now) ? windows.erase(it) : std::next(it);
    }
    std::vector<decision> lifts;
    for (auto it = bans.begin(); it != bans.end();) {
      if (it->second.expires <= now) {
        lifts.push_back({decision::kind::lift, it->first, now, now});
        it = bans.erase(it);
      } else {
        ++it;
      }
    }
    return lifts;
  }

  bool forget(const std::string& key) { return windows.erase(key) != 0; }

  // Puts back what an earlier run kept. A window replaces any the key has.
  void restore_window(const std::string& key, const _fail& record) {
    if (record.fail_count != 0) windows[key] = record;
  }
  void restore_ban(const std::string& key, const ban_term& term) {
    bans[key] = term;
    windows.erase(key);
  }

  bool banned(const std::string& key) const { return bans.count(key) != 0; }
  const Windows& open_windows() const { return windows; }
  Windows& open_windows() { return windows; }
  const std::unordered_map<std::string, ban_term>& in_force() const { return bans; }
  std::size_t tracked() const { return windows.size(); }

 private:
  decision begin_ban(const std::string& key, std::time_t at) {
    const decision d{decision::kind::ban, key, at, r.ban_expiry(at)};
    if (r.p.hold_bans) bans[key] = {d.at, d.expires};
    return d;
  }

  counting_rules r;
  Windows windows;                                  // open failure windows by key
  std::unordered_map<std::string, ban_term> bans;   // bans in force (hold_bans only)
};

// The daemon's and the scan's: many keys, no order needed.
using decider = basic_decider<std::unordered_map<std::string, _fail>>;

// The engine's: its failure records in the order it has always kept them (by address bytes).
// Its bans stay its own, since one address may hold two.
class engine_counting : public basic_decider<std::map<std::string, _fail>> {
 public:
  using basic_decider::basic_decider;
};

}  // namespace quorvan

#endif  // THORNWALL_DECIDER_HPP
