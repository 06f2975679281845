// What a shared ban looks like in Redis, and what this host accepts of it. A stream entry holds
// the fields address, seconds, origin and reason; the in-force set holds one member per ban,
// "ORIGIN\nADDRESS\nREASON", scored by its expiry in Redis's milliseconds. Whatever comes out of
// Redis is a peer's word and is checked here before it can reach a log line or the firewall.
// Plain functions and a value type; origin_limit is used by one thread (the receiver's).
#ifndef THORNWALL_DAEMON_SHARE_WIRE_HPP
#define THORNWALL_DAEMON_SHARE_WIRE_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "share/share.hpp"

namespace quorvan::share::wire {

// The text without control characters (C0 and DEL), so that a peer cannot forge log lines.
std::string without_controls(std::string_view text);

// A received ban as this host takes it, or empty with *why (printable) when any field is wrong:
// the address or prefix must parse (it comes back canonical: "2001:DB8::1" -> "2001:db8::1",
// "192.0.2.9/24" -> "192.0.2.0/24"), seconds a decimal from 1 to max_seconds, origin and reason
// at most max_origin_bytes / max_reason_bytes once control characters are gone, origin not empty.
std::optional<shared_ban> accept(std::string_view address, std::string_view seconds,
                                 std::string_view origin, std::string_view reason,
                                 std::uint32_t max_seconds, std::string* why);

// The in-force set's member of a ban, and back (origin, address, reason; seconds is left 0).
std::string member_of(const shared_ban& ban);
struct member_fields {
  std::string_view origin, address, reason;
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
// across a window's edge.
class origin_limit {
 public:
  using clock = std::chrono::steady_clock;
  enum class verdict { admitted, held_now, held };  // held_now: the first ban held this window

  explicit origin_limit(std::uint32_t per_minute) : per_minute_(per_minute) {}
  verdict admit(const std::string& origin, clock::time_point now);
  // The origins held now, each with the end of the window that holds it.
  std::vector<std::pair<std::string, clock::time_point>> held(clock::time_point now) const;

 private:
  struct window {
    clock::time_point start;
    std::uint32_t count = 0;
  };
  std::uint32_t per_minute_;
  std::unordered_map<std::string, window> windows_;
};

}  // namespace quorvan::share::wire

#endif  // THORNWALL_DAEMON_SHARE_WIRE_HPP
