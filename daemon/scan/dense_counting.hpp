// The scan's counting: the decider's rules (counting_rules in decider.hpp) for one watch that
// holds its bans, kept in one flat open-addressing table keyed by the binary prefix an attempt is
// counted under. A key's window, ban in force and offence count sit in one slot, so an attempt
// costs one hash of 18 bytes and, at a hundred thousand attackers, about one cache miss; the
// decider's three string-keyed node maps cost the scan a third of its time there. Keys are never
// removed: the number of slots used is the number of distinct keys, which the scan reports.
//
// It must decide exactly as basic_decider::attempt() does for the same policy and sweep origin
// (tests/daemon/scan/dense_counting_test.cpp replays random streams through both); the rules
// themselves are the decider's own functions, only the bookkeeping is this table's.
// Threads: one owner thread.
#ifndef THORNWALL_DAEMON_SCAN_DENSE_COUNTING_HPP
#define THORNWALL_DAEMON_SCAN_DENSE_COUNTING_HPP

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "address/prefix_set.hpp"
#include "decider.hpp"

namespace quorvan::scan {

// What a failure is counted under: a prefix's first address and its length (the full length for
// an address alone). Distinct keys have distinct canonical texts and back.
struct counting_key {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t length = 0;  // 0 to 128 bits of its family
  bool is_v4 = false;

  bool operator==(const counting_key&) const = default;
  static counting_key of(const address::prefix& p);
  address::prefix as_prefix() const;
};

// A ban the table made: the decider's decision without the key's text, which the caller makes
// only for the few attempts that ban.
struct dense_ban {
  std::time_t at = 0;
  std::time_t expires = 0;
  std::uint32_t offence = 1;
};

class dense_counting {
 public:
  // p.hold_bans must be true and p.watches empty: the scan's policy.
  dense_counting(policy p, std::time_t sweep_origin);

  // One failed attempt of key at when, as basic_decider::attempt(key, when, &banned_then).
  std::optional<dense_ban> attempt(const counting_key& key, std::time_t when, bool& banned_then);

  // Asks the memory for key's slot ahead of its attempt (a few lines before), so that the miss
  // overlaps other work. Changes nothing.
  void prefetch(const counting_key& key) const;

  // Distinct keys ever counted.
  std::size_t keys() const { return used_; }

 private:
  struct slot {
    counting_key key;
    bool used = false;
    bool banned = false;           // the key was banned once: ban_expires holds the last ban's end
    std::uint32_t offences = 0;    // index + 1 into past_, 0 before the key's first ban
    _fail window;                  // fail_count 0: no open window
    std::time_t ban_expires = 0;   // the sweep that lifts the key's last ban
  };

  std::uint64_t hash(const counting_key& key) const;
  slot& find_or_add(const counting_key& key);
  void grow();

  counting_rules r_;
  std::vector<slot> slots_;  // a power of two in size, at most half used
  std::size_t used_ = 0;
  // Each banned key's ban starts within the offence memory, by slot's offences - 1: few keys are
  // banned, so the lists stay out of the slots.
  std::vector<std::vector<std::time_t>> past_;
  std::uint64_t seed_;
};

}  // namespace quorvan::scan

#endif  // THORNWALL_DAEMON_SCAN_DENSE_COUNTING_HPP
