// The whitelist's keys as the configuration file gives them: what each entry becomes, and what is
// wrong with each that cannot be one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allow/options.hpp"
#include "config/config.hpp"
#include "support/fake_sudo.hpp"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(AllowOptions, EntriesAreSortedIntoPrefixesNamesAndFiles) {
  // Two spellings of one name and the same file twice, so that the lists below show what is
  // merged.
  const auto got = quorvan::config::parse(
      "whitelist = [\"192.0.2.0/24\", \"Office.Example.org\", \"office.example.org.\",\n"
      "             \"file:/etc/thornwall/allow.list\", \"file:/etc/thornwall/allow.list\"]\n"
      "dns_servers = [\"192.0.2.53\", \"192.0.2.54:5353\", \"[2001:DB8::53]:53\", \"::1\"]\n",
      "thornwall.toml");
  // The message reads problems[0] only when there is one, as indexing an empty vector is
  // undefined.
  ASSERT_TRUE(got.value) << (got.problems.empty() ? "" : got.problems[0]);
  const quorvan::allow::options& o = got.value->allow;
  // written keeps the five entries, repeats included, while names and files below hold one each.
  EXPECT_EQ(o.written.size(), 5u);
  EXPECT_TRUE(o.fixed.contains(*quorvan::address::parse("192.0.2.9")));
  EXPECT_THAT(o.names, ElementsAre("office.example.org"));
  EXPECT_THAT(o.files, ElementsAre("/etc/thornwall/allow.list"));
  // A server without a port gets 53. IPv6 addresses come out in lower case and in brackets, so
  // "::1" becomes "[::1]:53" and its port cannot be read as part of the address.
  EXPECT_THAT(o.dns_servers,
              ElementsAre("192.0.2.53:53", "192.0.2.54:5353", "[2001:db8::53]:53", "[::1]:53"));
  // The name and the file can bring other addresses later, so this whitelist is more than its
  // fixed prefixes.
  EXPECT_FALSE(o.fixed_only());
}

TEST(AllowOptions, EachBadEntryOrServerSaysWhereAndWhat) {
  struct row {
    const char* text;
    std::vector<std::string> problems;
  };
  // The last row has three bad servers and expects three problems in index order: one bad element
  // does not end the reading of the array.
  const row cases[] = {
      {"whitelist = [\"file:allow.list\"]\n",
       {"thornwall.toml:1: whitelist[0]: file: takes an absolute path, got \"allow.list\""}},
      {"whitelist = [\"file:\"]\n",
       {"thornwall.toml:1: whitelist[0]: file: takes an absolute path, got \"\""}},
      {"dns_servers = \"192.0.2.53\"\n",
       {"thornwall.toml:1: dns_servers: expected an array of \"ADDR:PORT\", got a string"}},
      {"dns_servers = [\"ns1.example.org:53\"]\n",
       {"thornwall.toml:1: dns_servers[0]: \"ns1.example.org\" is not an address (a server is "
        "asked by address)"}},
      {"dns_servers = [\"192.0.2.53:0\", \"[2001:db8::53\", 53]\n",
       {"thornwall.toml:1: dns_servers[0]: the port must be a number from 1 to 65535, got \"0\"",
        "thornwall.toml:1: dns_servers[1]: no ']' after the IPv6 address",
        "thornwall.toml:1: dns_servers[2]: expected a string, got an integer"}},
  };
  for (const row& c : cases) {
    // The whole vector is compared, so an extra, missing or reordered problem fails the row too.
    EXPECT_EQ(quorvan::config::parse(c.text, "thornwall.toml").problems, c.problems) << c.text;
  }
}

TEST(AllowOptions, CheckNamesEachBadLineOfAFileAndWaitsForOneNotThereYet) {
  thornwall_tests::TempDir dir;
  thornwall_tests::write_file(dir.path() + "/allow.list", "192.0.2.1\nnot a name\n\n300.1.1.1\n");
  quorvan::allow::options o;
  // Three cases: a file that exists, one missing from a directory that exists, and one whose
  // directory is missing too.
  o.files = {dir.path() + "/allow.list", dir.path() + "/later.list",
             dir.path() + "/nowhere/allow.list"};
  const quorvan::allow::check_report got = quorvan::allow::check(o);
  EXPECT_THAT(got.problems,
              ElementsAre(dir.path() + "/allow.list:2: \"not a name\" is not an address or "
                                       "prefix, nor a DNS name (a character no name holds)",
                          dir.path() + "/allow.list:4: \"300.1.1.1\" is not an address or prefix",
                          "whitelist: " + dir.path() + "/nowhere/allow.list does not exist, nor "
                              "does its directory " + dir.path() +
                              "/nowhere (the directory is watched for the file, so it must exist)"));
  // A missing file is only a note as long as its directory exists, since the file can still appear
  // there. Without the directory it is a problem, as expected above.
  EXPECT_THAT(got.notes, ElementsAre("whitelist: " + dir.path() +
                                     "/later.list does not exist yet; it is read when it appears"));
}

}  // namespace
