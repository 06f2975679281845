// The scan's store of counts: one flat open-addressing table keyed by the binary prefix an
// attempt is counted under, which the decider's own rules (counting_rules in decider.hpp: the
// windows, the limits, the bans and their growth) count in as basic_decider counts in its maps.
// A key's window in its first watch, its ban in force and its offences' place sit in one slot,
// so an attempt costs one hash of 18 bytes and, at a hundred thousand attackers, about one cache
// miss; the decider's three string-keyed node maps cost the scan a third of its time there. Keys
// are never removed: the number of slots used is the number of distinct keys, which the scan
// reports.
//
// The scan has no sweeps of its own: an attempt at when sees the key as the sweeps up to when,
// on whole minutes of the clock as the daemon's, would have left it, which is what the
// decider's attempt() gives for the same policy. tests/daemon/scan/dense_counting_test.cpp
// replays random streams over several watches through both.
// Threads: one owner thread.
#ifndef THORNWALL_DAEMON_SCAN_DENSE_COUNTING_HPP
#define THORNWALL_DAEMON_SCAN_DENSE_COUNTING_HPP

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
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

  // Compared as two words and a tail, not through memcmp: the counting compares a key per
  // attempt.
  bool operator==(const counting_key& o) const {
    std::uint64_t a[2], b[2];
    std::memcpy(a, bytes.data(), sizeof a);
    std::memcpy(b, o.bytes.data(), sizeof b);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0 && length == o.length && is_v4 == o.is_v4;
  }
  static counting_key of(const address::prefix& p);
  address::prefix as_prefix() const;
};

class dense_counting {
 public:
  // p.hold_bans must be true. Each of p.watches counts apart, with its own limits where
  // p.per_watch has them. sweep_origin: one sweep time, as the decider's (0: whole minutes).
  explicit dense_counting(policy p, std::time_t sweep_origin = 0);

  // The number a watch's failures are counted under: its place in p.watches + 1; 0 for none
  // (a configuration without watches) and for a name p.watches lacks, which count with the
  // top-level limits.
  std::uint16_t watch_number(const std::string& watch) const;

  // One failed attempt of key at when, seen by the watch numbered watch, as
  // basic_decider::attempt(key's text, when, &banned_then, the watch's name). The ban's term
  // (without the key's text, which the caller makes only for the few attempts that ban).
  std::optional<ban_term> attempt(const counting_key& key, std::time_t when, bool& banned_then,
                                  std::uint16_t watch = 0);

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
    std::uint32_t extra = 0;       // index + 1 into extras_, 0 while the key needs none
    _fail window;                  // in watch in_slot_; fail_count 0: no open window
    std::time_t ban_expires = 0;   // the sweep that lifts the key's last ban
  };
  // What few keys need beside their slot: the ban starts within the offence memory of a key
  // banned once, and the windows of a key counted in watches past the first.
  struct extra {
    std::vector<std::time_t> past;
    std::vector<_fail> other_windows;  // by watch number, in_slot_'s left out; made on first use
  };
  struct records;  // a slot as counting_rules' functions take it

  std::uint64_t hash(const counting_key& key) const;
  slot& find_or_add(const counting_key& key);
  const slot* find(const counting_key& key) const;
  // True when a prefix that holds key (and is shorter) has a ban in force at when: key's
  // failure then counts as banned, as the daemon counts it.
  bool inside_banned_prefix(const counting_key& key, std::time_t when) const;
  void grow();
  extra& extra_of(slot& s);

  counting_rules r_;
  std::vector<limits> limits_;  // by watch number
  std::uint16_t in_slot_ = 0;   // the watch whose windows the slots hold: the first, or none
  std::vector<slot> slots_;     // a power of two in size, at most half used
  std::size_t used_ = 0;
  std::vector<extra> extras_;   // by slot's extra - 1
  // Keys shorter than an address that were ever banned, by family (IPv4 first) and length; and
  // their sums: none, and no failure looks for a prefix that holds it.
  std::array<std::array<std::uint32_t, 129>, 2> prefix_lengths_{};
  std::array<std::size_t, 2> prefix_bans_{};
  std::uint64_t seed_;
};

}  // namespace quorvan::scan

#endif  // THORNWALL_DAEMON_SCAN_DENSE_COUNTING_HPP
