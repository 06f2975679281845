// The whitelist's two layouts answer alike: the sorted ranges that contains() searches and the
// trie they are laid out from, over random sets of prefixes of mixed lengths of both families
// (single hosts, office networks, wide ranges that swallow narrower ones, neighbours that touch),
// asked on their edges, inside and outside.
#include "address/prefix_set.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvan::address {

// The test's door to the trie that the ranges are laid out from.
class prefix_set_test_access {
 public:
  static bool trie_contains(const prefix_set& s, const ip& a) {
    return (a.is_v4 ? s.v4_ : s.v6_).contains(prefix_set::key_of(a));
  }
};

}  // namespace quorvan::address

namespace {

using quorvan::address::fold;
using quorvan::address::ip;
using quorvan::address::prefix;
using quorvan::address::prefix_set;
using quorvan::address::prefix_set_test_access;

ip random_ip(std::mt19937_64& random, bool v4, int clustered_bytes) {
  ip a;
  a.is_v4 = v4;
  for (int i = 0; i < a.bits() / 8; ++i) {
    // The first bytes from a few values only, so that entries nest, touch and part often.
    a.bytes[i] = static_cast<std::uint8_t>(i < clustered_bytes ? 0x20 + random() % 3 : random());
  }
  return a;
}

// The last address of p.
ip last_of(const prefix& p) {
  ip a = p.first;
  for (int bit = p.length; bit < a.bits(); ++bit) {
    a.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
  return a;
}

// One step past the last address of p (none past the end of the space).
bool after(ip& a) {
  for (int i = a.bits() / 8 - 1; i >= 0; --i) {
    if (++a.bytes[i] != 0) return true;
  }
  return false;
}

TEST(PrefixSetLayout, RangesAnswerAsTheTrieOverRandomSets) {
  std::mt19937_64 random(424242);
  for (const std::size_t size : {1u, 10u, 300u, 20'000u}) {
    for (const int clustered : {0, 1, 2}) {
      prefix_set set;
      std::vector<prefix> entries;
      for (std::size_t i = 0; i < size; ++i) {
        const bool v4 = random() % 2 == 0;
        const int bits = v4 ? 32 : 128;
        const auto x = random() % 100;
        const int length = x < 40   ? bits
                           : x < 75 ? bits - 8
                           : x < 99 ? bits - 16 - static_cast<int>(random() % 8)
                           : size < 100 ? static_cast<int>(random() % (bits / 2))
                                        : bits / 4 + static_cast<int>(random() % (bits / 4));
        const prefix p = fold(random_ip(random, v4, clustered), length);
        set.add(p);
        entries.push_back(p);
      }
      std::size_t inside = 0, asked = 0;
      auto ask = [&](const ip& a) {
        const bool expected = prefix_set_test_access::trie_contains(set, a);
        inside += expected;
        ++asked;
        ASSERT_EQ(set.contains(a), expected)
            << size << " entries, clustered " << clustered << ": "
            << quorvan::address::to_text(a);
      };
      for (const prefix& p : entries) {
        ask(p.first);
        ip past = last_of(p);
        ask(past);
        if (after(past)) ask(past);
        ip before = p.first;
        for (int i = before.bits() / 8 - 1; i >= 0 && before.bytes[i]-- == 0; --i) {
        }
        ask(before);
      }
      for (int i = 0; i < 5000; ++i) ask(random_ip(random, random() % 2 == 0, clustered));
      EXPECT_GT(inside, 0u) << size << " entries";
      EXPECT_LT(inside, asked) << size << " entries";
    }
  }
}

TEST(PrefixSetLayout, ACopyAndAnAddAfterALookupAreSeen) {
  prefix_set set;
  ASSERT_TRUE(set.add_entry("198.51.100.0/24"));
  const ip inside = *quorvan::address::parse("198.51.100.9");
  const ip later = *quorvan::address::parse("2001:db8::5");
  EXPECT_TRUE(set.contains(inside));
  EXPECT_FALSE(set.contains(later));
  // The ranges were laid out at the first lookup; an entry added after it must still count.
  ASSERT_TRUE(set.add_entry("2001:db8::/64"));
  EXPECT_TRUE(set.contains(later));
  const prefix_set copy = set;
  EXPECT_TRUE(copy.contains(later));
  EXPECT_TRUE(copy.contains(inside));
  prefix_set assigned;
  assigned = copy;
  EXPECT_TRUE(assigned.contains(inside));
}

}  // namespace
