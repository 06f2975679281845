// What a shared ban looks like in Redis, and what this host accepts of it. A stream entry holds
// the fields address, seconds, origin and reason (and at and sig when signed, sign.hpp); a lift holds them too, with seconds "0" and a
// field lift "1" (a host that knows no lifts refuses a length of 0, so it never takes a lift for
// a ban). The in-force set holds one member per ban, "ORIGIN\nADDRESS\nREASON", scored by its
// expiry in Redis's milliseconds. Whatever comes out of Redis is a peer's word and is checked
// here before it can reach a log line or the firewall; so is what the state directory's files
// hold (share.spool, share.held), which anyone with the directory could have written.
// Plain functions and value types; an origin_limit is not shared between threads unlocked.
#ifndef THORNWALL_DAEMON_SHARE_WIRE_HPP
#define THORNWALL_DAEMON_SHARE_WIRE_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "share/share.hpp"

namespace quorvan::share::wire {

// The text without control characters (C0 and DEL), so that a peer cannot forge log lines.
std::string without_controls(std::string_view text);

// A received ban as this host takes it, or why not (printable) when any field is wrong:
// the address or prefix must parse (it comes back canonical: "2001:DB8::1" -> "2001:db8::1",
// "192.0.2.9/24" -> "192.0.2.0/24"), seconds a decimal from 1 to max_seconds, origin and reason
// at most max_origin_bytes / max_reason_bytes once control characters are gone, origin not empty.
result<shared_ban> accept(std::string_view address, std::string_view seconds,
                          std::string_view origin, std::string_view reason,
                          std::uint32_t max_seconds);

// A received lift: address, origin and reason as accept() checks them, seconds exactly "0".
result<shared_ban> accept_lift(std::string_view address, std::string_view seconds,
                               std::string_view origin, std::string_view reason);

// text with every character that a Redis glob pattern (MATCH) gives a meaning escaped.
std::string glob_escaped(std::string_view text);

// The in-force set's member of a ban, and back (origin, address, reason; seconds is left 0).
// A fleet with a key adds a fourth line, the signature of the member and its expiry
// (sign.hpp); a host without one ignores it, so both read each other's set.
std::string member_of(const shared_ban& ban, const std::string& signature = "");
struct member_fields {
  std::string_view origin, address, reason;
  std::string_view signature;  // "" when the member has none
};
std::optional<member_fields> split_member(std::string_view member);

// Stream ids "MS-SEQ": whether text is one, and whether a comes after b.
bool is_stream_id(std::string_view text);
bool later(std::string_view a, std::string_view b);
// The time part of a stream id: Redis's clock in milliseconds when the entry was made; 0 when
// text is no id.
std::uint64_t id_ms(std::string_view text);

// How many bans each origin may hand this host within a minute. A fixed window per origin,
// starting at its first ban: simple to reason about, and a peer can at most double the rate
// across a window's edge. An origin over it is held until release(): a host that floods the
// fleet is broken or taken over, and someone should look before its bans count again.
class origin_limit {
 public:
  using clock = std::chrono::steady_clock;
  enum class verdict { admitted, held_now, held };  // held_now: the entry that made it held

  explicit origin_limit(std::uint32_t per_minute) : per_minute_(per_minute) {}
  verdict admit(const std::string& origin, clock::time_point now);
  // Holds origin from now on (as a restart found it held); false when it was already.
  bool hold(const std::string& origin);
  // Lets it go, its window starting afresh; false when it was not held.
  bool release(const std::string& origin);
  bool is_held(const std::string& origin) const { return held_.count(origin) != 0; }
  // The origins held, sorted.
  std::vector<std::string> held() const;

 private:
  struct window {
    clock::time_point start;
    std::uint32_t count = 0;
  };
  std::uint32_t per_minute_;
  std::unordered_map<std::string, window> windows_;
  std::unordered_set<std::string> held_;
};

// --- the state directory's files ---------------------------------------------------------------
//
// share.held: a first line "thornwall share.held 1", then one held origin a line.
// share.spool: a first line "thornwall share.spool 1", then one ban a line, oldest first:
//   "MADE SECONDS KIND ADDRESS REASON", MADE the wall clock in milliseconds since 1970 when the
//   ban was made, KIND "ban" or "lift" (SECONDS 0), REASON the rest of the line (it holds no
//   control characters, so no line feed). The origin is this host's, so it is not written.
// Readers take what is sound, name in *problems (printable, at most a few lines) what is not,
// and never take more than they are given room for.

std::string held_text(const std::vector<std::string>& origins);
std::vector<std::string> parse_held(std::string_view text, std::vector<std::string>* problems);

struct spooled {
  shared_ban ban;             // origin left empty; seconds as made
  std::int64_t made_ms = 0;   // wall clock, milliseconds since 1970
};
std::string spool_text(const std::vector<spooled>& bans);
// The bans of a spool as they stand at now_ms: each length cut by the time since it was made
// (rounded up), an expired ban left out (counted in *expired), made_ms moved to now_ms; at most
// limit, the newest. A ban made "later" than now_ms (the clock was set back) keeps its length.
std::vector<spooled> parse_spool(std::string_view text, std::int64_t now_ms, std::size_t limit,
                                 std::uint32_t max_seconds, std::size_t* expired,
                                 std::vector<std::string>* problems);

}  // namespace quorvan::share::wire

#endif  // THORNWALL_DAEMON_SHARE_WIRE_HPP
