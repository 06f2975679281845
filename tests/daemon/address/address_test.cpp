/*
 * Feeds tables of address spellings to parse, canonical and why_not_host and compares the answers
 * with fixed expectations or with libc. canonical has to give one text per address and nothing for
 * input that is not a bare address, while parse has to give the family, the width and the bytes.
 * why_not_host works on what parse returned, so its rows must parse first. The tests share no
 * state, and each loop prints the spelling it was on when a check fails.
 */
#include "address/address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using quorvan::address::canonical;
using quorvan::address::parse;
using quorvan::address::why_not_host;

TEST(Address, EverySpellingOfOneAddressHasOneCanonicalText) {
  struct {
    std::string text, expected;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.100.9.250", "10.100.9.250"},
      {"::ffff:10.0.100.1", "10.0.100.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:DB8:0::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      // The longest run of zeros is the one shortened; a lone zero group stays.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // IPv4-mapped IPv6 is the IPv4 address it maps, in either notation and case.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:192.0.2.7", "192.0.2.7"},
      {"::ffff:c000:207", "192.0.2.7"},
      {"0:0:0:0:0:ffff:c000:0207", "192.0.2.7"},
      {"0000:0000:0000:0000:0000:ffff:192.168.100.200", "192.168.100.200"},
      // Other embeddings of IPv4 are IPv6 addresses of their own.
      {"::192.0.2.7", "::192.0.2.7"},
      {"64:ff9b::192.0.2.7", "64:ff9b::c000:207"},
  };
  for (const auto& c : cases) {
    // An empty result equals no text, so a spelling wrongly refused fails its own row and the loop
    // goes on.
    EXPECT_EQ(canonical(c.text), c.expected) << c.text;
  }
}

TEST(Address, AnythingButABareAddressIsRejected) {
  // The rows with an explicit length keep their NUL byte inside the string: 14 is nine characters
  // of address, the NUL and "junk". A reader that stopped at the NUL would accept the address
  // before it.
  const std::string cases[] = {
      "",
      "junk",
      "192.0.2",
      "192.0.2.7.1",
      "192.0.2.256",
      "192.0.2.-1",
      "0x7f.0.0.1",
      "192.0.02.7",  // leading zeros read as octal by some tools
      " 192.0.2.7",
      "192.0.2.7 ",
      "192.0.2.7\n",
      "192.0.2.7:22",
      "192.0.2.0/24",
      "2001:db8::1/128",
      "[2001:db8::1]",
      "[2001:db8::1]:22",
      "fe80::1%eth0",
      "fe80::1%1",
      "2001:db8:::1",
      "2001:db8::1::2",
      "1:2:3:4:5:6:7:8:9",
      "2001:db8::g",
      std::string("192.0.2.7\0junk", 14),
      std::string("2001:db8::1\0", 12),
      "0000:0000:0000:0000:0000:ffff:192.168.100.2000",  // one past the longest text
      std::string(100000, '1'),
  };
  for (const auto& c : cases) {
    // Only the first 60 characters are printed, which keeps the row of 100000 digits from flooding
    // the log.
    EXPECT_EQ(canonical(c), std::nullopt) << "\"" << c.substr(0, 60) << "\"";
  }
}

// Dotted decimal is read without libc: it must take and refuse exactly what inet_pton does.
TEST(Address, DottedDecimalReadsAsInetPtonReadsIt) {
  const std::string cases[] = {
      "1.2.3.4",   "0.0.0.0",   "255.255.255.255", "9.99.199.249", "01.2.3.4", "1.2.3.04",
      "1.2.3.00",  "00.0.0.0",  "256.1.1.1",       "1.2.3.256",    "1.2.3.",   ".1.2.3",
      "1..2.3",    "1.2.3",     "1.2.3.4.5",       "1234.1.1.1",   "1.2.3.4.", "....",
      "1.2.3.999", "100.200.250.255", "1.2.3.4x", "1",
  };
  for (const auto& c : cases) {
    unsigned char bytes[4] = {};
    // inet_pton returns 1 only when it took the text; c_str() loses nothing here, as no row holds
    // a NUL.
    const bool libc = ::inet_pton(AF_INET, c.c_str(), bytes) == 1;
    const auto read = parse(c);
    // Stops the test on a disagreement, so past the next line read is known to hold a value.
    ASSERT_EQ(read.has_value(), libc) << c;
    if (!libc) continue;
    EXPECT_TRUE(read->is_v4) << c;
    EXPECT_EQ(std::memcmp(read->bytes.data(), bytes, 4), 0) << c;
  }
}

TEST(Address, ParseKeepsTheFamilyAndNetworkOrder) {
  const auto v4 = parse("::ffff:192.0.2.7");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->is_v4);
  EXPECT_EQ(v4->bits(), 32);
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 7);
  EXPECT_EQ(v4->bytes[4], 0) << "nothing of the mapping is left behind the IPv4 bytes";

  const auto v6 = parse("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->is_v4);
  EXPECT_EQ(v6->bits(), 128);
  // The first group 2001 is stored high byte first, so 0x20 comes at index 0 and the final 1 at
  // index 15.
  EXPECT_EQ(v6->bytes[0], 0x20);
  EXPECT_EQ(v6->bytes[15], 1);
}

// The edges of each range, in each spelling that parses to it.
TEST(Address, OnlyAddressesOfOneHostAreHosts) {
  struct {
    std::string text, why;
  } cases[] = {
      {"0.0.0.0", "unspecified"},
      {"::ffff:0.0.0.0", "unspecified"},
      {"::", "unspecified"},
      {"0:0:0:0:0:0:0:0", "unspecified"},
      {"224.0.0.0", "multicast"},
      {"224.0.0.251", "multicast"},
      {"239.255.255.255", "multicast"},
      {"::ffff:239.1.2.3", "multicast"},
      {"ff00::", "multicast"},
      {"ff02::1", "multicast"},
      {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "multicast"},
      {"255.255.255.255", "broadcast"},
      // Hosts, the neighbours of those ranges among them.
      {"0.0.0.1", ""},
      {"223.255.255.255", ""},
      {"240.0.0.0", ""},
      {"255.255.255.254", ""},
      {"::1", ""},
      {"::0.0.0.1", ""},
      {"127.0.0.1", ""},
      {"feff:ffff::1", ""},
      {"fe80::1", ""},
      {"192.0.2.7", ""},
      {"2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    const auto ip = parse(c.text);
    // Must stop the test, since the next line dereferences ip.
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(why_not_host(*ip), c.why) << c.text;
  }
}

}  // namespace
