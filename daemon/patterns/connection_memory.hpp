// The connections whose attempt a recogniser has already counted, keyed by client address and
// port, so that a connection's closing line counts only when nothing of it was counted before (a
// probe that never tried a password). Fixed capacity: a flood of connections evicts the oldest
// entries instead of growing memory; an evicted connection can at worst count its closing line
// once more. sshd keeps at most MaxStartups (100 by default) unauthenticated connections, far
// below the capacity.
// Threads: one owner thread (its recogniser's).
#ifndef THORNWALL_DAEMON_PATTERNS_CONNECTION_MEMORY_HPP
#define THORNWALL_DAEMON_PATTERNS_CONNECTION_MEMORY_HPP

#include <array>
#include <cstdint>
#include <vector>

#include "address/address.hpp"

namespace quorvan::patterns {

class connection_memory {
 public:
  static constexpr std::size_t ways = 4;       // entries per bucket
  static constexpr std::size_t buckets = 512;  // a power of two
  static constexpr std::size_t capacity = ways * buckets;

  connection_memory();

  // Remembers the connection; evicts the oldest of its bucket when that is full.
  void remember(const address::ip& client, std::uint16_t port);
  // True when the connection is remembered.
  bool holds(const address::ip& client, std::uint16_t port) const;
  // Forgets the connection (it has closed); harmless when it is not held.
  void forget(const address::ip& client, std::uint16_t port);

 private:
  struct entry {
    std::array<std::uint8_t, 16> bytes{};
    std::uint64_t age = 0;  // 0: empty; else when it was remembered (larger is newer)
    std::uint16_t port = 0;
    bool is_v4 = false;
  };

  entry* bucket_of(const address::ip& client, std::uint16_t port);
  const entry* bucket_of(const address::ip& client, std::uint16_t port) const;

  std::vector<entry> entries_;  // buckets * ways, bucket by bucket
  std::uint64_t clock_ = 0;     // ages handed out
};

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_CONNECTION_MEMORY_HPP
