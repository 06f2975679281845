// The daemon's whitelist lookup (address/prefix_set.hpp): one contains() per address taken in,
// with a whitelist of 10 entries and of 100,000, half IPv4 and half IPv6 prefixes of mixed
// lengths, as an admin's list of offices, partners and cloud ranges looks. Both sets and a hash
// set of exact addresses (the least a lookup of an address can cost, though it knows no
// prefixes) run side by side on the same kind of probes: half fall inside a listed prefix, half
// are strangers. The lookup must not grow with the list, so the 100,000-entry set is judged
// against the 10-entry one.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "address/prefix_set.hpp"
#include "harness.hpp"

namespace thornwall_bench {
namespace {

using quorvan::address::ip;
using quorvan::address::prefix_set;

constexpr std::size_t lookup_probes = 4096;

// splitmix64, for prefixes and probes that are the same in every run.
struct bits {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

ip random_ip(bits& r, bool v6) {
  ip a;
  a.is_v4 = !v6;
  const std::uint64_t high = r.next(), low = r.next();
  for (int i = 0; i < 8; ++i) {
    a.bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    a.bytes[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  if (!v6) std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
  return a;
}

// Mostly single hosts and the networks of offices, a few wider ranges; none so wide that a
// random address falls into one (a hundred thousand random /8s would list all of IPv4).
int random_length(bits& r, bool v6) {
  const auto x = r.next() % 100;
  if (!v6) return x < 60 ? 32 : x < 95 ? 24 : 16 + static_cast<int>(r.next() % 8);
  return x < 40 ? 128 : x < 75 ? 64 : x < 95 ? 48 : 32;
}

// Sets the bits of a from length on to those of random.
ip inside(const ip& first, int length, const ip& random) {
  ip a = first;
  for (int i = 0; i < a.bits(); ++i) {
    if (i < length) continue;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    a.bytes[i / 8] =
        static_cast<std::uint8_t>((a.bytes[i / 8] & ~mask) | (random.bytes[i / 8] & mask));
  }
  return a;
}

struct ip_hash {
  std::size_t operator()(const ip& a) const {
    std::uint64_t h = a.is_v4, w;
    for (int i = 0; i < 16; i += 8) {
      std::memcpy(&w, a.bytes.data() + i, 8);
      h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
struct ip_equal {
  bool operator()(const ip& a, const ip& b) const {
    return a.is_v4 == b.is_v4 && a.bytes == b.bytes;
  }
};

// A whitelist of n entries, half of each family, added as the configuration gives them (text),
// the exact first addresses of the same entries in a hash set, and probes of one family.
struct LookupSet {
  prefix_set set;
  std::unordered_set<ip, ip_hash, ip_equal> exact;
  std::vector<ip> probes[2];  // by family: 0 IPv4, 1 IPv6
  explicit LookupSet(std::size_t n) {
    bits r{0x5eed0000 + n};
    std::vector<std::pair<ip, int>> entries;
    for (std::size_t i = 0; i < n; ++i) {
      const bool v6 = i % 2 == 1;
      const int length = random_length(r, v6);
      const ip first = inside(random_ip(r, v6), length, ip{!v6, {}});
      const std::string text = quorvan::address::to_text(first) + "/" + std::to_string(length);
      if (!set.add_entry(text)) std::fprintf(stderr, "whitelist lookup: %s refused\n", text.c_str());
      exact.insert(first);
      entries.emplace_back(first, length);
    }
    for (int family = 0; family < 2; ++family) {
      for (std::size_t i = 0; i < lookup_probes; ++i) {
        const bool v6 = family == 1;
        if (i % 2 == 0) {
          // An entry of this family, and an address inside it.
          std::size_t e = (r.next() % ((n + 1) / 2)) * 2 + (v6 ? 1 : 0);
          if (e >= n) e = v6 ? 1 : 0;
          probes[family].push_back(inside(entries[e].first, entries[e].second, random_ip(r, v6)));
        } else {
          probes[family].push_back(random_ip(r, v6));
        }
      }
    }
  }
};

constexpr std::size_t small_list = 10;
constexpr std::size_t large_list = 100'000;

void lookup_side_by_side(benchmark::State& state, int family) {
  LookupSet& small = cached<LookupSet>(small_list);
  LookupSet& large = cached<LookupSet>(large_list);
  side_by_side(
      state,
      {{"entries_10",
        over(small.probes[family], [&small](const ip& a) { return small.set.contains(a); })},
       {"entries_100000",
        over(large.probes[family], [&large](const ip& a) { return large.set.contains(a); })},
       {"hash_set",
        over(large.probes[family], [&large](const ip& a) { return large.exact.count(a) != 0; })}},
      512);
}

}  // namespace

void register_whitelist_lookup_cases(std::vector<Row>& rows) {
  for (int family : {0, 1}) {
    const std::string name =
        std::string("whitelist_lookup/side_by_side/") + (family ? "ipv6" : "ipv4");
    const std::string label = family ? "IPv6" : "IPv4";
    benchmark::RegisterBenchmark(name.c_str(), lookup_side_by_side, family)->UseManualTime();
    const Floor exact{"hash set of exact addresses, 100,000", side(name, "hash_set")};
    rows.push_back({"whitelist lookup of an " + label + " address, " + count_text(small_list) +
                        " prefixes of both families",
                    side(name, "entries_10"),
                    false,
                    {exact},
                    {}});
    rows.push_back({"whitelist lookup of an " + label + " address, " + count_text(large_list) +
                        " prefixes of both families",
                    side(name, "entries_100000"),
                    false,
                    {{"the same, 10 prefixes", side(name, "entries_10")}, exact},
                    {Target::max_ratio, 2.0, "≤ 2x 10 prefixes"}});
  }
}

}  // namespace thornwall_bench
