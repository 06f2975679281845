// The kernel's side of the blocklists: a table of their own,
//
//   table inet thornwall_block {
//     set block4 { type ipv4_addr; flags interval; }
//     set block6 { type ipv6_addr; flags interval; }
//     chain input   { type filter hook input priority filter - 2; policy accept;
//                     ip saddr @block4 drop; ip6 saddr @block6 drop; }
//     chain forward { type filter hook forward priority filter - 2; policy accept; (the same) }
//   }
//
// apart from the bans' table, which libnftables lists whole when another program changed it.
// Its elements go through netlink directly (sinks/set_elements.hpp), never libnftables, which
// reads every interval set of the ruleset before each change of an element: with a million
// intervals that would cost seconds per ban and per piece.
//
// A change from one list to the next is cut into regions of the address space (every run of
// the old and new lists that overlap or touch go into one region), and each region lands whole in
// one transaction, at most piece elements a transaction (a region larger than that alone): an
// address in both lists is never let through, and the kernel never holds more than a piece of a
// transaction at once (about 15 KB an interval while any process listens for nftables' events).
// Used by one thread (the blocklists' own); no lock.
#ifndef THORNWALL_DAEMON_BLOCKLISTS_KERNEL_HPP
#define THORNWALL_DAEMON_BLOCKLISTS_KERNEL_HPP

#include <cstddef>
#include <optional>

#include "blocklists/spans.hpp"
#include "result.hpp"
#include "sinks/set_elements.hpp"

namespace quorvan::blocklists {

inline constexpr const char* block_table_name = "thornwall_block";
inline constexpr std::size_t default_piece = 16384;  // elements a transaction: 8,192 intervals

class block_table {
 public:
  // early_drop: a chain prerouting drops the lists' sources before connection tracking, beside
  // input and forward (the firewall's early_drop).
  explicit block_table(bool early_drop = false) : early_drop_(early_drop) {}
  // True when the table and its sets and chains are all there, and no chain the table should
  // not have.
  result<bool> whole();
  // What the sets hold, as runs (normal when the daemon filled them).
  result<spans> held();
  // Removes the table when it is there.
  status remove();
  // Makes the table anew, its sets empty, in one transaction (an incomplete one is replaced).
  status make();
  // Takes the sets from placed (what they hold) to wanted, both normal; placed follows each
  // transaction that lands, so that on a failure it still says what the kernel holds.
  status change(spans& placed, const spans& wanted, std::size_t piece = default_piece);
  // Transactions committed by change() so far.
  std::size_t transactions() const { return transactions_; }
  // The ruleset's generation, and whether every commit since from was the daemon's own.
  std::optional<std::uint32_t> generation() { return session_.generation(); }

 private:
  const bool early_drop_;
  sinks::netlink::session session_;
  std::size_t transactions_ = 0;
};

}  // namespace quorvan::blocklists

#endif  // THORNWALL_DAEMON_BLOCKLISTS_KERNEL_HPP
