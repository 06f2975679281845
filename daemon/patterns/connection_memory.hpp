// The connections whose attempt a recogniser has counted, keyed by client address and port, so
// that a connection's closing line counts only when nothing of it counted before (a probe that
// never tried a password).
//
// Only a connection that counted a try is held, and it is let go at its closing line, so lines
// that count nothing (a scanner's refused negotiations, however many) never touch the memory, and
// what it holds is the unauthenticated connections still open (sshd keeps at most MaxStartups,
// 100 by default) plus those whose closing line never came: a login that worked, a lost line,
// and every connection that the login grace time (LoginGraceTime, 120 s by default) ends after a
// try, for which sshd 9.2 writes no line at all. These go by age in log time: a connection whose
// last try is older than max_age is over, and forgetting it changes no count. Memory is bounded
// by capacity as well: an attacker who leaks that many counted connections within max_age (each
// a counted failure of his own) makes the oldest go first, and each of those can count its
// closing line once more.
//
// Times are the log's (seconds since the epoch), as given; the memory's "now" is the last time
// it was told, so a line whose time is far off misjudges only itself.
// Threads: one owner thread (its recogniser's).
#ifndef THORNWALL_DAEMON_PATTERNS_CONNECTION_MEMORY_HPP
#define THORNWALL_DAEMON_PATTERNS_CONNECTION_MEMORY_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "patterns/connection.hpp"

namespace quorvan::patterns {

class connection_memory {
 public:
  static constexpr std::size_t capacity = std::size_t{1} << 15;
  // Well above sshd's default LoginGraceTime (120 s), and what hardening guides set at most.
  static constexpr std::time_t max_age = 600;

  connection_memory();

  // The connection counted a try at when (empty: at the memory's now). When the memory is full,
  // what is stale goes first, then the oldest eighth, so a flood costs amortised O(1).
  void remember(const connection& c, std::optional<std::time_t> when);
  // The connection has closed at when (empty: now): true when it counted a try that is not
  // stale. It is forgotten either way.
  bool close(const connection& c, std::optional<std::time_t> when);
  // Asks the memory for c's slot ahead of a remember() or close() of it. Changes nothing.
  void prefetch(const connection& c) const {
    __builtin_prefetch(&slots_[home_of(c.client.bytes, c.port, c.client.is_v4)]);
  }
  // What is held and not stale, oldest first, for a successor recogniser (a reload).
  std::vector<counted_connection> entries() const;
  // Connections held, stale ones that are not swept yet included; never above capacity.
  std::size_t size() const { return used_; }

 private:
  // One slot of an open-addressing table (linear probing, deletion by shifting back, so no
  // tombstones pile up).
  struct slot {
    std::array<std::uint8_t, 16> bytes{};
    std::time_t time = 0;
    // When it was last remembered, counted in tries: the order in which a flood evicts. Log
    // times tie by the thousand in a flood, and ties broken by place in the table would keep
    // the survivors bunched in one part of it.
    std::uint64_t order = 0;
    std::uint16_t port = 0;
    bool is_v4 = false;
    bool used = false;
  };

  std::size_t home_of(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                      bool is_v4) const;
  // The slot holding c, or where it would go.
  std::size_t find(const connection& c) const;
  void erase_at(std::size_t i);
  void insert(const slot& s);  // s is not held; room has been made
  void grow();
  void make_room();
  void rebuild(std::vector<slot> keep, std::size_t slots);

  // The keys are the client's choice, so their hash is keyed with this memory's own random
  // seed: nobody can make connections that crowd one place of the table.
  std::uint64_t seed_[2];
  std::vector<slot> slots_;  // a power of two in size, at most half used
  std::size_t used_ = 0;
  std::uint64_t tries_ = 0;  // orders handed out
  std::time_t now_ = 0;      // the last log time told
};

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_CONNECTION_MEMORY_HPP
