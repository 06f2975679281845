/*
 * Checks prefix_set, which answers whether an address lies inside one of its prefixes, first with
 * tables of text and then with random data. In the table tests, set_of and address_of turn text
 * into values, and expect_lookups compares the set's answers with the table's. Other tests cover
 * the clearing of host bits, the exact wording of refusals and the separation of IPv4 from IPv6.
 * The last test builds its entries and addresses from bytes, without the parser, and holds the set
 * to a bit-by-bit scan. No state passes from one test to another.
 */
#include "address/prefix_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using quorvan::address::ip;
using quorvan::address::parse;
using quorvan::address::parse_prefix;
using quorvan::address::prefix;
using quorvan::address::prefix_set;

// A text that does not parse fails the test but does not stop it: a default ip is returned and the
// remaining rows still run. ASSERT_TRUE would not compile here, as it needs a function that
// returns void.
ip address_of(const std::string& text) {
  const auto parsed = parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(ip{});
}

// Adds the entries in the order given, which the test of overlapping entries relies on. A refused
// entry is reported and the rest are still added.
prefix_set set_of(const std::vector<std::string>& entries) {
  prefix_set set;
  for (const auto& e : entries) {
    EXPECT_TRUE(set.add_entry(e)) << e;
  }
  return set;
}

struct lookup {
  std::string address;
  bool inside;
};

// Asks the set every address of the table; each failure names the entries and the address.
void expect_lookups(const std::vector<std::string>& entries, const std::vector<lookup>& lookups) {
  const prefix_set set = set_of(entries);
  std::string named;
  for (const auto& e : entries) named += e + " ";
  for (const auto& l : lookups) {
    EXPECT_EQ(set.contains(address_of(l.address)), l.inside)
        << "{ " << named << "} ? " << l.address;
  }
}

TEST(PrefixSet, EmptyContainsNothing) {
  prefix_set set;
  EXPECT_TRUE(set.empty());
  // Zeroed storage read as an entry would match the all-zero address first, so that one is asked
  // in both families.
  EXPECT_FALSE(set.contains(address_of("0.0.0.0")));
  EXPECT_FALSE(set.contains(address_of("::")));
}

TEST(PrefixSet, PrefixesEndExactlyAtTheirBoundaries) {
  expect_lookups({"192.0.2.0/24"}, {{"192.0.2.0", true},
                                    {"192.0.2.255", true},
                                    {"192.0.2.128", true},
                                    {"192.0.1.255", false},
                                    {"192.0.3.0", false},
                                    {"64.0.2.1", false}});
  // An address without a length is a prefix of full width, so it answers like the /32 on the next
  // line.
  expect_lookups({"192.0.2.7"}, {{"192.0.2.7", true}, {"192.0.2.6", false}, {"192.0.2.8", false}});
  expect_lookups({"192.0.2.7/32"}, {{"192.0.2.7", true}, {"192.0.2.6", false}});
  expect_lookups({"10.0.0.0/8"},
                 {{"10.255.255.255", true}, {"11.0.0.0", false}, {"9.255.255.255", false}});
  // One bit decides here: 128 is 1000 0000 and 127 is 0111 1111.
  expect_lookups({"128.0.0.0/1"},
                 {{"128.0.0.0", true}, {"255.255.255.255", true}, {"127.255.255.255", false}});
  expect_lookups({"2001:db8::/32"}, {{"2001:db8::", true},
                                     {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
                                     {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
                                     {"2001:db9::", false}});
  expect_lookups({"2001:db8::1"},
                 {{"2001:db8::1", true}, {"2001:db8::", false}, {"2001:db8::2", false}});
  expect_lookups({"2001:db8::1/128"}, {{"2001:db8::1", true}, {"2001:db8::1:1", false}});
  // Either side of the 64-bit halves in which a lookup keeps the address.
  expect_lookups({"2001:db8:0:1::/64"}, {{"2001:db8:0:1:ffff:ffff:ffff:ffff", true},
                                         {"2001:db8:0:2::", false},
                                         {"2001:db8:0:0:ffff:ffff:ffff:ffff", false}});
  // A /65 takes one bit of the low half: 8000 has it set, 7fff has not.
  expect_lookups({"2001:db8:0:1:8000::/65"}, {{"2001:db8:0:1:8000::", true},
                                              {"2001:db8:0:1:ffff:ffff:ffff:ffff", true},
                                              {"2001:db8:0:1:7fff:ffff:ffff:ffff", false}});
}

TEST(PrefixSet, TheWholeSpaceOfOneFamilyIsNotTheOther) {
  // A length of 0 compares no bits, so the family alone keeps the IPv6 addresses out.
  expect_lookups(
      {"0.0.0.0/0"},
      {{"0.0.0.0", true}, {"255.255.255.255", true}, {"::", false}, {"2001:db8::1", false}});
  expect_lookups(
      {"::/0"},
      {{"::", true}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"192.0.2.1", false}});
  // Mapped IPv4 is IPv4, on either side of the lookup; ::/96 (IPv4-compatible) is IPv6.
  expect_lookups({"::ffff:192.0.2.0/120"},
                 {{"192.0.2.9", true}, {"::ffff:192.0.2.9", true}, {"192.0.3.9", false}});
  expect_lookups({"::ffff:0.0.0.0/96"}, {{"203.0.113.1", true}, {"::1", false}});
  expect_lookups({"::/96"}, {{"::192.0.2.1", true}, {"192.0.2.1", false}});
  // c000:201:: begins with the bytes c0 00 02 01, which are those of 192.0.2.1. It would be found
  // inside the /24 if the two families shared their bits.
  expect_lookups({"192.0.2.0/24", "2001:db8::/32"}, {{"192.0.2.1", true},
                                                     {"2001:db8::1", true},
                                                     {"192.0.3.1", false},
                                                     {"2001:db9::1", false},
                                                     {"c000:201::", false}});
}

TEST(PrefixSet, OverlappingEntriesInAnyOrder) {
  const std::vector<lookup> around_24 = {
      {"192.0.2.7", true}, {"192.0.2.200", true}, {"192.0.3.7", false}, {"192.0.1.7", false}};
  expect_lookups({"192.0.2.7", "192.0.2.0/24"}, around_24);
  expect_lookups({"192.0.2.0/24", "192.0.2.7"}, around_24);
  // A repeated entry and a /25 already covered must neither be refused nor narrow the /24.
  expect_lookups({"192.0.2.0/24", "192.0.2.0/24", "192.0.2.0/25"}, around_24);
  expect_lookups({"192.0.2.0/25", "192.0.2.128/25"}, around_24);
  expect_lookups({"192.0.2.7", "192.0.2.9", "192.0.2.0/24", "192.0.2.8"}, around_24);
  // A wider entry after narrow ones in different places covers them all.
  expect_lookups({"10.1.0.0/16", "10.2.3.4", "10.200.0.0/24", "10.0.0.0/8"},
                 {{"10.3.3.3", true}, {"10.2.3.5", true}, {"11.0.0.0", false}});
  // Entries that share leading bits but part before their ends.
  expect_lookups({"192.0.2.0/25", "192.0.2.192/26", "192.0.2.129"}, {{"192.0.2.127", true},
                                                                     {"192.0.2.128", false},
                                                                     {"192.0.2.129", true},
                                                                     {"192.0.2.130", false},
                                                                     {"192.0.2.191", false},
                                                                     {"192.0.2.192", true},
                                                                     {"192.0.2.255", true}});
  // The /126 runs from ::0 to ::3. ::3 is held by it alone, and ::4 is the first address past its
  // end.
  expect_lookups({"2001:db8::1", "2001:db8::2", "2001:db8::/126"},
                 {{"2001:db8::3", true}, {"2001:db8::4", false}});
}

TEST(PrefixSet, HostBitsOfAnEntryAreCleared) {
  expect_lookups({"192.0.2.77/24"}, {{"192.0.2.1", true}, {"192.0.3.77", false}});
  expect_lookups({"2001:db8::77/32"}, {{"2001:db8:1::", true}, {"2001:db9::77", false}});
  // A /25 keeps the top bit of the last byte. 77 is 0100 1101, so the byte becomes 0.
  const auto p = parse_prefix("192.0.2.77/25");
  ASSERT_TRUE(p);
  EXPECT_EQ(quorvan::address::to_text(p->first), "192.0.2.0");
  EXPECT_EQ(p->length, 25);
  // A mapped prefix is stored as IPv4 with 96 taken off its length: 121 - 96 = 25. Of 200 (1100
  // 1000) only the top bit stays, which gives 128.
  const auto mapped = parse_prefix("::ffff:192.0.2.200/121");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->first.is_v4);
  EXPECT_EQ(quorvan::address::to_text(mapped->first), "192.0.2.128");
  EXPECT_EQ(mapped->length, 25);
}

TEST(PrefixSet, BadEntriesSayWhatIsWrongAndChangeNothing) {
  struct {
    std::string entry, why;
  } cases[] = {
      {"10.0.0.300", "\"10.0.0.300\" is not an address or prefix"},
      {"", "\"\" is not an address or prefix"},
      {"/24", "\"/24\" is not an address or prefix"},
      {"localhost", "\"localhost\" is not an address or prefix"},
      {"192.0.2.0 /24", "\"192.0.2.0 /24\" is not an address or prefix"},
      {"[2001:db8::]/32", "\"[2001:db8::]/32\" is not an address or prefix"},
      {"fe80::1%eth0/64", "\"fe80::1%eth0/64\" is not an address or prefix"},
      {"192.0.2.0/33", "\"192.0.2.0/33\": the prefix length must be a number from 0 to 32"},
      {"192.0.2.0/", "\"192.0.2.0/\": the prefix length must be a number from 0 to 32"},
      {"192.0.2.0/-1", "\"192.0.2.0/-1\": the prefix length must be a number from 0 to 32"},
      {"192.0.2.0/+24", "\"192.0.2.0/+24\": the prefix length must be a number from 0 to 32"},
      {"192.0.2.0/24/8", "\"192.0.2.0/24/8\": the prefix length must be a number from 0 to 32"},
      {"192.0.2.0/0024", "\"192.0.2.0/0024\": the prefix length must be a number from 0 to 32"},
      {"192.0.2.0/4294967320",
       "\"192.0.2.0/4294967320\": the prefix length must be a number from 0 to 32"},
      {"2001:db8::/129", "\"2001:db8::/129\": the prefix length must be a number from 0 to 128"},
      {"::ffff:192.0.2.0/95",
       "\"::ffff:192.0.2.0/95\": the prefix length must be a number from 96 to 128 for an "
       "IPv4-mapped address"},
  };
  for (const auto& c : cases) {
    // A new set for each text, so that empty() speaks of this entry alone.
    prefix_set set;
    EXPECT_EQ(set.add_entry(c.entry).cause(), c.why) << c.entry;
    EXPECT_TRUE(set.empty()) << c.entry;
  }
}

// The trie against the plain definition: an address is inside when its leading bits equal an
// entry's. Entries cluster in small regions, so that they overlap, nest and part at many depths,
// and the addresses asked are drawn from the same regions.
TEST(PrefixSet, AgreesWithALinearScanOverManyNestedEntries) {
  // The seed is fixed, and numbers are cut down with % instead of a standard distribution, whose
  // results differ between libraries. A failure therefore comes back on the next run.
  std::mt19937_64 random(20240611);
  for (const bool v4 : {true, false}) {
    const int width = v4 ? 32 : 128;
    // Addresses of three regions that differ only in the low bits of the first byte and in the
    // last two bytes; entries lie in the first two only, so the third is never inside.
    auto random_address = [&](int regions) {
      ip a;
      a.is_v4 = v4;
      // Gives 0xc0 or 0xc1 for two regions, and 0xc2 as well for three.
      a.bytes[0] = static_cast<std::uint8_t>(0xc0 | (random() % regions));
      for (int i = 1; i < width / 8 - 2; ++i) a.bytes[i] = static_cast<std::uint8_t>(i);
      a.bytes[width / 8 - 2] = static_cast<std::uint8_t>(random());
      a.bytes[width / 8 - 1] = static_cast<std::uint8_t>(random());
      return a;
    };
    // The reference answer, slow and plain. Bit 9, for example, is byte 1 with mask 0x40. The
    // family is not compared, because one pass of the outer loop holds a single family.
    auto inside = [&](const ip& a, const prefix& p) {
      for (int bit = 0; bit < p.length; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((a.bytes[bit / 8] & mask) != (p.first.bytes[bit / 8] & mask)) return false;
      }
      return true;
    };
    std::vector<prefix> entries;
    prefix_set set;
    for (int i = 0; i < 400; ++i) {
      // Mostly narrow entries, now and then a wider one that covers some of them (up to an
      // eighth of a region, so that most narrow ones still stand on their own).
      const int length = random() % 100 == 0 ? width - 13 + static_cast<int>(random() % 5)
                                             : width - static_cast<int>(random() % 9);
      // Lengths run from 24 to 32 for IPv4 (120 to 128 for IPv6), and the rare wide ones from 19
      // to 23 (115 to 119). The address keeps its random bits past the length, so the set and the
      // scan must both disregard them.
      prefix p{random_address(2), length};
      set.add(p);
      entries.push_back(p);
    }
    int hits = 0;
    for (int i = 0; i < 20000; ++i) {
      ip a = random_address(3);
      // Even turns lie inside the entry they are taken from, which gives at least 10000 hits. The
      // misses come from odd turns, about a third of which fall in the region without entries.
      if (i % 2 == 0) a = entries[random() % entries.size()].first;  // on an entry's first address
      bool expected = false;
      for (const auto& p : entries) expected = expected || inside(a, p);
      hits += expected;
      ASSERT_EQ(set.contains(a), expected) << quorvan::address::to_text(a);
    }
    EXPECT_GT(hits, 0) << (v4 ? "IPv4" : "IPv6") << ": the regions were drawn so that some hit";
    EXPECT_LT(hits, 20000) << (v4 ? "IPv4" : "IPv6") << ": and some miss";
  }
}

}  // namespace
