// Addresses as sorted runs of numbers: what a blocklist holds once read, and the arithmetic that
// cuts out of it what may never be blocked (the whitelist, the host's own addresses). An IPv4
// address is its 32 bits as a number, an IPv6 one its 128; a run is every address from first to
// last, both included. Plain values and functions; any thread may use them.
#ifndef THORNWALL_DAEMON_BLOCKLISTS_SPANS_HPP
#define THORNWALL_DAEMON_BLOCKLISTS_SPANS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "address/prefix_set.hpp"

namespace quorvan::blocklists {

__extension__ using u128 = unsigned __int128;

template <class N>
struct span {
  N first = 0, last = 0;
  bool operator==(const span&) const = default;
};
using spans4 = std::vector<span<std::uint32_t>>;
using spans6 = std::vector<span<u128>>;

// Both families; normal when each is sorted, disjoint and no two runs touch (a run that ends
// right before the next begins is one run), which is the one form the kernel's sets are fed.
struct spans {
  spans4 v4;
  spans6 v6;
  std::size_t size() const { return v4.size() + v6.size(); }
  bool operator==(const spans&) const = default;
};

// The run of addresses p covers.
span<std::uint32_t> span4_of(const address::prefix& p);  // p is IPv4
span<u128> span6_of(const address::prefix& p);           // p is IPv6
// Adds p to out, unsorted (normalise afterwards).
void add(spans& out, const address::prefix& p);

// Sorts and merges overlapping and touching runs: the normal form.
void normalise(spans& s);
// What of s (normal) lies outside cut (normal), normal; O(|s| + |cut|).
spans subtract(const spans& s, const spans& cut);
// The union of a and b (both normal), normal.
spans merge(const spans& a, const spans& b);

// "192.0.2.0-192.0.2.255" style text for messages and tests.
std::string to_text(const span<std::uint32_t>& s);
std::string to_text(const span<u128>& s);

}  // namespace quorvan::blocklists

#endif  // THORNWALL_DAEMON_BLOCKLISTS_SPANS_HPP
