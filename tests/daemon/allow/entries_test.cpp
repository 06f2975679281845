// The whitelist's entries as written, a file's lines, and when a name is asked again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allow/entries.hpp"

namespace {

using quorvan::allow::file_entries;
using quorvan::allow::read_entry;
using quorvan::allow::read_lines;
using quorvan::allow::refresh_after;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Writes the prefixes back as text in the order they were read, so that a mismatch prints
// addresses and not raw bytes.
std::vector<std::string> texts(const file_entries& got) {
  std::vector<std::string> out;
  for (const auto& p : got.prefixes) out.push_back(quorvan::address::to_text(p));
  return out;
}

TEST(AllowEntries, EachTextIsAPrefixANameOrSaysWhyNeither) {
  // Each row sets exactly one of prefix, name and why, and the loop below chooses its checks by
  // which pointer is not null.
  struct row {
    const char* text;
    const char* prefix;  // the prefix it is, or null
    const char* name;    // the name it is, or null
    const char* why;     // the failure's text, when neither
  };
  const row cases[] = {
      {"192.0.2.7", "192.0.2.7", nullptr, nullptr},
      {"192.0.2.77/24", "192.0.2.0/24", nullptr, nullptr},
      {"2001:DB8::1", "2001:db8::1", nullptr, nullptr},
      {"office.example.org", nullptr, "office.example.org", nullptr},
      {"Office.Example.ORG.", nullptr, "office.example.org", nullptr},  // case and root dot go
      {"localhost", nullptr, "localhost", nullptr},
      {"_sip.example.org", nullptr, "_sip.example.org", nullptr},
      {"192.0.2.300", nullptr, nullptr, "\"192.0.2.300\" is not an address or prefix"},
      {"192.0.2.0/33", nullptr, nullptr,
       "\"192.0.2.0/33\": the prefix length must be a number from 0 to 32"},
      {"office..example.org", nullptr, nullptr,
       "\"office..example.org\" is not an address or prefix, nor a DNS name (an empty label)"},
      {"-office.example.org", nullptr, nullptr,
       "\"-office.example.org\" is not an address or prefix, nor a DNS name (a label that begins "
       "or ends in '-')"},
      {"office example", nullptr, nullptr,
       "\"office example\" is not an address or prefix, nor a DNS name (a character no name "
       "holds)"},
      {"", nullptr, nullptr, "\"\" is not an address or prefix, nor a DNS name (empty)"},
  };
  for (const row& c : cases) {
    const auto got = read_entry(c.text);
    if (c.why) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.cause(), c.why) << c.text;
      // A refused entry has no value, so the checks below must not read one.
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.cause();
    // is_name tells which of the two fields counts, so it is checked before either is read.
    EXPECT_EQ(got->is_name, c.name != nullptr) << c.text;
    if (c.name) {
      EXPECT_EQ(got->name, c.name) << c.text;
    }
    if (c.prefix) {
      EXPECT_EQ(quorvan::address::to_text(got->prefix), c.prefix) << c.text;
    }
  }
  // DNS allows at most 63 bytes in a label, so the two lengths on either side of that limit are
  // tried.
  EXPECT_FALSE(read_entry(std::string(64, 'a') + ".example.org")) << "a label of 64";
  EXPECT_TRUE(read_entry(std::string(63, 'a') + ".example.org")) << "a label of 63";
}

TEST(AllowEntries, AFileKeepsItsGoodLinesAndNamesEachBadOneByNumber) {
  const std::string text =
      "# the office and its partners\n"
      "192.0.2.7\n"
      "\n"
      "  198.51.100.0/24   # the partner's range\n"
      "192.0.2.300\n"
      "office.example.org\n"
      "\tOFFICE.example.org.\r\n"  // the same name again, written otherwise
      "2001:db8::/48\n"
      "not a name\n"
      "vpn.example.org";  // no line feed at the end
  // The text is handed over directly, and the path appears as the beginning of each problem.
  const file_entries got = read_lines(text, "/etc/thornwall/office.list");
  EXPECT_THAT(texts(got), ElementsAre("192.0.2.7", "198.51.100.0/24", "2001:db8::/48"));
  EXPECT_THAT(got.names, ElementsAre("office.example.org", "vpn.example.org"));
  EXPECT_THAT(got.problems,
              ElementsAre("/etc/thornwall/office.list:5: \"192.0.2.300\" is not an address or "
                          "prefix",
                          "/etc/thornwall/office.list:9: \"not a name\" is not an address or "
                          "prefix, nor a DNS name (a character no name holds)"));
}

TEST(AllowEntries, AFileOfCommentsAndBlanksHoldsNothing) {
  // A commented-out address is a comment and a line of spaces is blank, so neither counts as a bad
  // line.
  const file_entries got = read_lines("\n# nothing yet\n   \n#192.0.2.1\n", "f");
  EXPECT_THAT(got.prefixes, IsEmpty());
  EXPECT_THAT(got.names, IsEmpty());
  EXPECT_THAT(got.problems, IsEmpty());
}

TEST(AllowEntries, ANameIsAskedAgainAtItsTtlHeldBetweenAMinuteAndAnHour) {
  struct row {
    std::uint32_t ttl;
    long seconds;
  };
  // Both bounds are tried from either side: 59, 60 and 61, then 3599, 3600 and 3601. The lower
  // bound keeps a TTL of 0 from causing queries without a pause, and the upper one keeps
  // UINT32_MAX, some 136 years, from putting off the next query for good.
  const row cases[] = {{0, 60},      {1, 60},      {59, 60},     {60, 60},       {61, 61},
                       {300, 300},   {3599, 3599}, {3600, 3600}, {3601, 3600},   {86400, 3600},
                       {UINT32_MAX, 3600}};
  for (const row& c : cases) EXPECT_EQ(refresh_after(c.ttl).count(), c.seconds) << c.ttl;
}

}  // namespace
