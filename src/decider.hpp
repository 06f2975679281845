// The decider: the one place that knows the counting rules and the ban policy. Attempts (a key,
// the time of the attempt) and a clock's readings go in; decisions (ban or lift, each with its
// own expiry) come out. The engine, the daemon, its state replay and the scan of old logs all
// count with it, so there is one model of windows, sweeps and lift times.
//
// The model. Sweeps happen once a minute, on a grid of times origin + k * 60 (k any integer).
// A window of failures is fixed at its first failure and ends at the first sweep at which it has
// lasted fail_interval seconds; a ban ends at the first sweep at which it has lasted its length.
// The first failure of a window never bans; the fail_limit-th does (the second at the earliest).
// An attempt at time `when` first lets the sweeps up to `when` do their work on its key, so a
// backlog read in one go after downtime counts exactly as the lines came: failures hours apart
// never share a window, whatever the clock says while they are read.
//
// Each watch (a source of lines, by name) may have limits of its own and counts apart: a key's
// failures in two watches are two windows, each with its watch's limits, while the ban is of the
// key whichever watch made it. A key is what is banned: an address, or a prefix the caller
// folded the address into. The n-th ban of a key within offence_memory seconds lasts
// ban_duration x ban_growth^(n-1), at most ban_max.
//
// The rules themselves are counting_rules' functions over one key's records, whatever keeps them:
// basic_decider keeps them in maps, the scan in a flat table of its own (daemon/scan/
// dense_counting.hpp), and neither knows a rule of its own.
//
// Not thread-safe: its owner serialises every call (the engine under its failure lock, the
// daemon's centre under its own lock). It runs nothing and writes nothing; its caller applies the
// decisions.
#ifndef THORNWALL_DECIDER_HPP
#define THORNWALL_DECIDER_HPP

#include <array>
#include <cstdint>
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "thornwall/thornwall.hpp"
#include "window_table.hpp"

namespace quorvan {

// Seconds between two sweeps.
inline constexpr std::uint32_t sweep_period = 60;

// What one watch counts with.
struct limits {
  std::uint32_t fail_interval = 600;  // seconds a window lasts
  std::uint32_t fail_limit = 5;       // failures of one window that ban
  std::int64_t ban_duration = 3600;   // seconds a first ban lasts
};

// The longest ban: its length in seconds must fit the 32 bits the configuration allows.
inline constexpr std::int64_t longest_ban = UINT32_MAX;

struct policy {
  std::uint32_t fail_interval = 600;  // seconds a window lasts
  std::uint32_t fail_limit = 5;       // failures of one window that ban
  std::int64_t ban_duration = 3600;   // seconds a first ban lasts
  // The daemon holds its bans here (one per key, attempts of a banned key count nothing); the
  // engine keeps its own list, where one address may be banned twice, and sets this false.
  bool hold_bans = true;
  double ban_growth = 1;                      // each further offence multiplies the length
  std::int64_t ban_max = longest_ban;         // seconds; the cap of a grown ban
  std::int64_t offence_memory = 7 * 86400;    // seconds an offence counts towards n
  std::map<std::string, limits> per_watch;    // watch name -> its own limits
  std::vector<std::string> watches;           // every watch that counts apart, by name
  // The key of the prefix of length bits that holds key (an address, or a longer prefix), in
  // the form keys take; "" when there is none. Given, a failure of a key inside a prefix banned
  // in force at its time counts as banned, as the failure of that prefix would. The engine,
  // whose keys are addresses alone, gives none.
  std::function<std::string(const std::string& key, int length)> widen;

  // The three numbers alone; the rest as by default.
  static policy basic(std::uint32_t interval, std::uint32_t limit, std::int64_t duration,
                      bool hold = true) {
    policy p;
    p.fail_interval = interval;
    p.fail_limit = limit;
    p.ban_duration = duration;
    p.hold_bans = hold;
    return p;
  }

  limits top() const { return {fail_interval, fail_limit, ban_duration}; }
  const limits& of(const std::string& watch, const limits& fallback) const {
    const auto it = watch.empty() ? per_watch.end() : per_watch.find(watch);
    return it == per_watch.end() ? fallback : it->second;
  }
};

struct decision {
  enum class kind { ban, lift };
  kind what = kind::ban;
  std::string key;
  std::time_t at = 0;        // when it was decided (a ban: when it began)
  std::time_t expires = 0;   // a ban: the sweep that lifts it; a lift: its own time
  std::uint32_t offence = 0; // a ban: the key's n-th within the offence memory
};

// One ban the decider holds.
struct ban_term {
  std::time_t at = 0;        // when it began
  std::time_t expires = 0;   // the sweep that lifts it
  std::uint32_t offence = 1; // the key's n-th within the offence memory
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
  std::time_t ban_expiry(std::time_t at) const { return ban_expiry(at, p.ban_duration); }
  std::time_t ban_expiry(std::time_t at, std::int64_t length) const {
    return next_sweep(at + static_cast<std::time_t>(length));
  }
  // The length of a key's n-th ban, for a first ban of base seconds.
  std::int64_t ban_length(std::int64_t base, std::uint32_t n) const {
    double length = static_cast<double>(base);
    for (std::uint32_t i = 1; i < n && length < static_cast<double>(p.ban_max); ++i) {
      length *= p.ban_growth;
    }
    const double cap = static_cast<double>(std::min(std::max(p.ban_max, base), longest_ban));
    return static_cast<std::int64_t>(std::min(length, cap));
  }
  // True when a sweep at now drops a window that opened at first_fail.
  bool window_over(std::time_t first_fail, std::time_t now) const {
    return window_over(first_fail, now, p.fail_interval);
  }
  static bool window_over(std::time_t first_fail, std::time_t now, std::uint32_t interval) {
    return std::difftime(now, first_fail) >= static_cast<double>(interval);
  }
  // True when a sweep at now lifts a ban that began at ban_time.
  bool ban_over(std::time_t ban_time, std::time_t now) const {
    return std::difftime(now, ban_time) >= static_cast<double>(p.ban_duration);
  }
  // Counts one failure at when into record (a fresh record has count 0). True when it reached
  // the limit: the caller bans and drops the record.
  bool count(_fail& record, std::time_t when) const { return count(record, when, p.fail_limit); }
  static bool count(_fail& record, std::time_t when, std::uint32_t limit) {
    if (record.fail_count == 0) {
      record.fail_count = 1;
      record.first_fail = when;
      return false;
    }
    return ++record.fail_count >= limit;
  }
  // True when the sweeps up to when have dropped the window (a backlog's late failure).
  bool window_swept_by(const _fail& record, std::time_t when, std::uint32_t interval) const {
    return record.fail_count != 0 && window_over(record.first_fail, last_sweep(when), interval);
  }
  // True while a ban that the sweep at expires lifts is in force at when.
  static bool in_force(std::time_t expires, std::time_t when) { return expires > when; }

  // What follows works on one key's records as a store keeps them, so that the daemon's maps
  // and the scan's flat table count by the same code. Records gives:
  //   _fail& window()          the key's window in the attempt's watch (count 0: none open)
  //   void forget_windows()    drops the key's windows in every watch
  //   std::vector<std::time_t>& offences()   the starts of the key's bans (hold_bans only)
  //   void hold(const ban_term&)             keeps the key's ban in force (hold_bans only)

  // One failed attempt at when of a key whose ban is not in force, counted in its window of a
  // watch with limits l. The ban's term when it reached the limit.
  template <typename Records>
  std::optional<ban_term> count_attempt(Records& k, std::time_t when, const limits& l) const {
    _fail& record = k.window();
    if (window_swept_by(record, when, l.fail_interval)) record = _fail{};
    if (!count(record, when, l.fail_limit)) return std::nullopt;
    k.forget_windows();  // its windows in the other watches mean nothing once it is banned
    return begin_ban(k, when, l.ban_duration);
  }
  // A ban of the key from at, of base seconds for a first offence: the offences within the
  // memory make it the n-th and grow it.
  template <typename Records>
  ban_term begin_ban(Records& k, std::time_t at, std::int64_t base) const {
    std::uint32_t n = 1;
    if (p.hold_bans) {
      auto& past = k.offences();
      forget_old(past, at);
      n = static_cast<std::uint32_t>(past.size()) + 1;
      past.push_back(at);
    }
    const ban_term b{at, ban_expiry(at, ban_length(base, n)), n};
    if (p.hold_bans) k.hold(b);
    return b;
  }
  // Drops the offences that began longer than the memory before now.
  void forget_old(std::vector<std::time_t>& past, std::time_t now) const {
    std::erase_if(past, [&](std::time_t t) { return now - t > p.offence_memory; });
  }
};

// A window's key: the banned key alone in the engine and the scan, else with its watch's name.
inline std::string window_key(const std::string& key, const std::string& watch) {
  return watch.empty() ? key : key + '\x1f' + watch;
}
// The watch a window key names ("" for none).
inline std::string_view watch_of(std::string_view window) {
  const auto cut = window.find('\x1f');
  return cut == std::string_view::npos ? std::string_view{} : window.substr(cut + 1);
}
inline std::string_view key_of(std::string_view window) {
  return window.substr(0, window.find('\x1f'));
}

template <typename Windows>
class basic_decider {
 public:
  explicit basic_decider(policy p, std::time_t sweep_origin = 0) : r{std::move(p), sweep_origin} {}

  const counting_rules& rules() const { return r; }
  // New limits from a reload: open windows carry on under them, bans keep their expiry.
  void set_policy(const policy& p) {
    r.p = p;
    wide_lengths = {};
    wide_bans = {};
    for (const auto& [key, term] : bans) count_wide(key, +1);
  }

  // One failed attempt of key at when, seen by watch. Nothing is counted for a key whose ban is
  // in force at when (banned_then tells it). A ban decision when it reached the watch's limit.
  std::optional<decision> attempt(const std::string& key, std::time_t when,
                                  bool* banned_then = nullptr, const std::string& watch = {}) {
    if (banned_then) *banned_then = false;
    if (r.p.hold_bans) {
      if (auto b = bans.find(key); b != bans.end()) {
        if (counting_rules::in_force(b->second.expires, when)) {
          if (banned_then) *banned_then = true;
          return std::nullopt;
        }
      }
      if (covered(key, when)) {
        if (banned_then) *banned_then = true;
        return std::nullopt;
      }
    }
    return count_attempt(key, when, watch);
  }
  // The same for a key with no ban held at all, however late when is; held: it had one, and
  // nothing was counted. One lookup of the bans where banned() and attempt() take two.
  std::optional<decision> attempt_unless_held(const std::string& key, std::time_t when,
                                              bool& held, const std::string& watch = {}) {
    held = bans.find(key) != bans.end() || covered(key, when);
    if (held) return std::nullopt;
    return count_attempt(key, when, watch);
  }

  // The same for a caller whose sweeps may come after its attempts' times (the daemon reading a
  // backlog after a restart, or a line read just before its minute's sweep): a held ban that is
  // due at when is lifted first, as the sweep at its expiry does, and lifted tells of it; held: a
  // ban in force at when, and nothing was counted.
  std::optional<decision> attempt_after_due_lift(const std::string& key, std::time_t when,
                                                 bool& held, std::optional<decision>& lifted,
                                                 const std::string& watch = {}) {
    lifted.reset();
    held = false;
    if (auto b = bans.find(key); b != bans.end()) {
      if (counting_rules::in_force(b->second.expires, when)) {
        held = true;
        return std::nullopt;
      }
      lifted = decision{decision::kind::lift, key, b->second.expires, b->second.expires, 0};
      drop_ban(b);
    }
    if (covered(key, when)) {
      held = true;
      return std::nullopt;
    }
    return count_attempt(key, when, watch);
  }

  // One failure as a live engine counts it: into its window whatever its age,
  // since only a sweep ends a window.
  bool count_now(const std::string& key, std::time_t now) {
    auto it = windows.try_emplace(key).first;
    if (!r.count(it->second, now)) return false;
    windows.erase(it);
    return true;
  }

  // An admin's ban. Empty when key already has a ban in force. length: seconds of a first
  // offence; 0 takes the policy's.
  std::optional<decision> ban(const std::string& key, std::time_t at, std::int64_t length = 0) {
    if (auto b = bans.find(key); b != bans.end() && b->second.expires > at) return std::nullopt;
    forget_windows(key);
    return begin_ban(key, at, length > 0 ? length : r.p.ban_duration);
  }

  // A ban another host made, for exactly the seconds it has left there: no offence of this
  // host's, no growth. Empty when key already has a ban in force.
  std::optional<decision> ban_as_given(const std::string& key, std::time_t at,
                                       std::int64_t seconds) {
    if (!r.p.hold_bans) return std::nullopt;
    if (auto b = bans.find(key); b != bans.end() && b->second.expires > at) return std::nullopt;
    forget_windows(key);
    const decision d{decision::kind::ban, key, at, r.ban_expiry(at, seconds), 1};
    hold_ban(key, {d.at, d.expires, 1});
    return d;
  }

  // Lifts key's ban now (an admin's unban). Empty when it had none.
  std::optional<decision> lift(const std::string& key, std::time_t now) {
    auto b = bans.find(key);
    if (b == bans.end()) return std::nullopt;
    drop_ban(b);
    return decision{decision::kind::lift, key, now, now, 0};
  }

  // A sweep at now: drops the windows that have run out and the offences past memory, and lifts
  // each ban due, in no particular order.
  std::vector<decision> sweep(std::time_t now) {
    const limits top = r.p.top();
    for (auto it = windows.begin(); it != windows.end();) {
      const auto& [window, record] = *it;  // held here: a flat table makes the element anew
      const std::string_view watch = watch_of(window);
      const std::uint32_t interval =
          watch.empty() ? top.fail_interval : r.p.of(std::string(watch), top).fail_interval;
      it = counting_rules::window_over(record.first_fail, now, interval) ? windows.erase(it)
                                                                         : std::next(it);
    }
    for (auto it = offences.begin(); it != offences.end();) {
      r.forget_old(it->second, now);
      it = it->second.empty() ? offences.erase(it) : std::next(it);
    }
    std::vector<decision> lifts;
    for (auto it = bans.begin(); it != bans.end();) {
      if (it->second.expires <= now) {
        lifts.push_back({decision::kind::lift, it->first, now, now, 0});
        it = drop_ban(it);
      } else {
        ++it;
      }
    }
    return lifts;
  }

  // Drops key's windows in every watch. True when it had one.
  bool forget(const std::string& key) { return forget_windows(key); }

  // Puts back what an earlier run kept. A window replaces any the key has in that watch.
  void restore_window(const std::string& key, const _fail& record, const std::string& watch = {}) {
    if (record.fail_count != 0) windows[window_key(key, watch)] = record;
  }
  void restore_ban(const std::string& key, const ban_term& term) {
    hold_ban(key, term);
    forget_windows(key);
  }
  // An offence of key that began at `at` (its ban may be over).
  void restore_offence(const std::string& key, std::time_t at) {
    if (!r.p.hold_bans) return;
    auto& past = offences[key];
    if (std::find(past.begin(), past.end(), at) == past.end()) past.push_back(at);
  }

  // Takes back the offence of key that began at `at`: its ban was never made.
  void forget_offence(const std::string& key, std::time_t at) {
    const auto past = offences.find(key);
    if (past == offences.end()) return;
    past->second.erase(std::remove(past->second.begin(), past->second.end(), at),
                       past->second.end());
    if (past->second.empty()) offences.erase(past);
  }

  bool banned(const std::string& key) const { return bans.count(key) != 0; }
  const Windows& open_windows() const { return windows; }
  Windows& open_windows() { return windows; }
  const std::unordered_map<std::string, ban_term>& in_force() const { return bans; }
  const std::unordered_map<std::string, std::vector<std::time_t>>& past_offences() const {
    return offences;
  }
  std::size_t tracked() const { return windows.size(); }
  // Asks the memory for key's window in watch ahead of its attempt, where the table can.
  void prefetch(const std::string& key, const std::string& watch) const {
    if constexpr (requires { windows.prefetch(key, watch); }) windows.prefetch(key, watch);
  }

 private:
  // One key's records in the maps, as counting_rules' functions take them.
  template <typename Iterator>
  struct key_records {
    basic_decider& d;
    const std::string& key;
    Iterator it;  // its window in the attempt's watch (unused by a ban without a failure)
    _fail& window() { return record_of(it); }
    void forget_windows() {
      if (it != d.windows.end()) d.windows.erase(it);  // also one of a watch the policy lost
      d.forget_windows(key);
    }
    std::vector<std::time_t>& offences() { return d.offences[key]; }
    void hold(const ban_term& b) { d.hold_ban(key, b); }
  };

  // An attempt of a key whose ban, if any, is not in force at when: counted in its window.
  std::optional<decision> count_attempt(const std::string& key, std::time_t when,
                                        const std::string& watch) {
    const limits top = r.p.top();
    const limits& l = r.p.of(watch, top);
    // One lookup, and a copy of the key only when it is new.
    auto it = window_of(key, watch);
    key_records<decltype(it)> k{*this, key, it};
    const std::optional<ban_term> b = r.count_attempt(k, when, l);
    if (!b) return std::nullopt;
    return decision{decision::kind::ban, key, b->at, b->expires, b->offence};
  }

  // A table that takes a key and its watch apart is spared the window key's text.
  static constexpr bool keyed_apart = requires(Windows& w, const std::string& s) {
    w.try_emplace_window(s, s);
    w.erase_window(s, s);
  };

  auto window_of(const std::string& key, const std::string& watch) {
    if constexpr (keyed_apart) {
      return windows.try_emplace_window(key, watch).first;
    } else {
      return watch.empty() ? windows.try_emplace(key).first
                           : windows.try_emplace(window_key(key, watch)).first;
    }
  }

  template <typename Iterator>
  static _fail& record_of(const Iterator& it) {
    if constexpr (keyed_apart) {
      return it.record();  // without the window key's text, which its elements make
    } else {
      return it->second;
    }
  }

  bool forget_windows(const std::string& key) {
    bool had = windows.erase(key) != 0;
    for (const auto& watch : r.p.watches) {
      if constexpr (keyed_apart) {
        had |= windows.erase_window(key, watch) != 0;
      } else {
        had |= windows.erase(window_key(key, watch)) != 0;
      }
    }
    return had;
  }

  decision begin_ban(const std::string& key, std::time_t at, std::int64_t base) {
    key_records<typename Windows::iterator> k{*this, key, windows.end()};
    const ban_term b = r.begin_ban(k, at, base);
    return decision{decision::kind::ban, key, b.at, b.expires, b.offence};
  }

  // The bans, and what covered() asks of them, change together only here.
  void hold_ban(const std::string& key, const ban_term& term) {
    if (bans.insert_or_assign(key, term).second) count_wide(key, +1);
  }
  auto drop_ban(std::unordered_map<std::string, ban_term>::iterator it) {
    count_wide(it->first, -1);
    return bans.erase(it);
  }
  // A key's family (0: IPv4, 1: IPv6) and length in bits, from its text.
  static std::pair<int, int> shape_of(const std::string& key) {
    const int family = key.find(':') == std::string::npos ? 0 : 1;
    const auto slash = key.find('/');
    int length = family == 0 ? 32 : 128;
    if (slash != std::string::npos) {
      length = 0;
      for (std::size_t i = slash + 1; i < key.size() && length <= 128; ++i) {
        if (key[i] < '0' || key[i] > '9') return {family, -1};
        length = length * 10 + (key[i] - '0');
      }
    }
    return {family, length};
  }
  void count_wide(const std::string& key, int step) {
    if (!r.p.widen) return;
    const auto [family, length] = shape_of(key);
    if (length < 0 || length >= (family == 0 ? 32 : 128)) return;  // an address alone
    auto& n = wide_lengths[family][static_cast<std::size_t>(length)];
    if (step > 0) {
      ++n;
      ++wide_bans[family];
    } else if (n != 0) {
      --n;
      --wide_bans[family];
    }
  }
  // Whether a prefix that holds key, and is wider, has a ban in force at when. Most hosts ban no
  // prefix of the key's family: then nothing is looked up.
  bool covered(const std::string& key, std::time_t when) const {
    if (!r.p.widen || wide_bans[0] + wide_bans[1] == 0) return false;  // the key is not read
    const auto [family, length] = shape_of(key);
    if (length <= 0 || wide_bans[family] == 0) return false;
    for (int wider = 0; wider < length; ++wider) {
      if (wide_lengths[family][static_cast<std::size_t>(wider)] == 0) continue;
      const auto b = bans.find(r.p.widen(key, wider));
      if (b != bans.end() && counting_rules::in_force(b->second.expires, when)) return true;
    }
    return false;
  }

  counting_rules r;
  Windows windows;                                  // open failure windows by window_key
  std::unordered_map<std::string, ban_term> bans;   // bans in force (hold_bans only)
  // The prefixes banned, by family and length, and their sums by family.
  std::array<std::array<std::uint32_t, 129>, 2> wide_lengths{};
  std::array<std::size_t, 2> wide_bans{};
  std::unordered_map<std::string, std::vector<std::time_t>> offences;  // ban starts by key
};

// The daemon's and the scan's: many keys, no order needed.
using decider = basic_decider<window_table>;

// The engine's: its failure records in the order it has always kept them (by address bytes).
// Its bans stay its own, since one address may hold two.
class engine_counting : public basic_decider<std::map<std::string, _fail>> {
 public:
  using basic_decider::basic_decider;
};

}  // namespace quorvan

#endif  // THORNWALL_DECIDER_HPP
