// A blocklist's text read as its publishers write it (FireHOL netsets, Spamhaus DROP, a plain
// list), what makes a download no list at all, the arithmetic that cuts the whitelist out of a
// wider entry, the [[blocklist]] tables, and the kept copy in state_dir.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "blocklists/list.hpp"
#include "blocklists/source.hpp"
#include "blocklists/spans.hpp"
#include "config/config.hpp"

namespace {

using namespace quorvan::blocklists;

// Writes the IPv4 runs before the IPv6 ones, each as first-last, with a single space between runs.
// The check for empty is needed because pop_back on an empty string is undefined.
std::string runs_text(const spans& s) {
  std::string out;
  for (const auto& r : s.v4) out += to_text(r) + " ";
  for (const auto& r : s.v6) out += to_text(r) + " ";
  if (!out.empty()) out.pop_back();
  return out;
}

// The texts must be valid prefixes, as the parsed result is dereferenced without a test. normalise
// comes after the last add, so that subtract and merge are given normalised runs.
spans runs_of(std::initializer_list<const char*> prefixes) {
  spans out;
  for (const char* p : prefixes) add(out, *quorvan::address::parse_prefix(p));
  normalise(out);
  return out;
}

TEST(BlocklistRead, FormatsPublishersWrite) {
  struct {
    const char* text;
    const char* runs;  // what it blocks
    std::size_t entries, too_wide, bad;
  } cases[] = {
      // FireHOL netset: a comment block, then one prefix or address a line.
      {"#\n# firehol_level1\n#\n1.2.3.0/24\n5.6.7.8\n", "1.2.3.0-1.2.3.255 5.6.7.8-5.6.7.8", 2, 0, 0},
      // Spamhaus DROP: "; " comments, then text after the prefix.
      {"; Spamhaus DROP List 2024/01/01\n1.10.16.0/20 ; SBL256894\n2.56.192.0/22 ; SBL459831\n",
       "1.10.16.0-1.10.31.255 2.56.192.0-2.56.195.255", 2, 0, 0},
      // Blanks, tabs, CRLF line ends, host bits, trailing words.
      {"  192.0.2.7/24\tcomment\r\n\r\n198.51.100.1 # x\r\n", "192.0.2.0-192.0.2.255 198.51.100.1-198.51.100.1", 2, 0, 0},
      // Overlapping and touching entries merge into one run.
      {"10.0.0.0/25\n10.0.0.128/25\n10.0.0.5\n", "10.0.0.0-10.0.0.255", 3, 0, 0},
      // IPv6, and IPv4-mapped IPv6 as IPv4.
      {"2001:db8::/32\n::ffff:192.0.2.9\n", "192.0.2.9-192.0.2.9 2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 2, 0, 0},
      // Wider than /8 or /16 is skipped and counted; /8 and /16 are taken.
      {"0.0.0.0/0\n1.0.0.0/7\n9.0.0.0/8\n2001::/15\n2002::/16\n", "9.0.0.0-9.255.255.255 2002::-2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 2, 3, 0},
      // A few bad lines among good ones: the good ones count, the bad are skipped.
      {"1.2.3.4\nnot-an-address\n5.6.7.8\n9.9.9.9\n", "1.2.3.4-1.2.3.4 5.6.7.8-5.6.7.8 9.9.9.9-9.9.9.9", 3, 0, 1},
      // Comments alone, or nothing: a list that blocks nothing.
      {"# nothing listed today\n", "", 0, 0, 0},
      {"", "", 0, 0, 0},
      // The last line without its line feed still counts.
      {"1.2.3.4\n5.6.7.8", "1.2.3.4-1.2.3.4 5.6.7.8-5.6.7.8", 2, 0, 0},
  };
  for (const auto& c : cases) {
    // The limit of 100 is far above the entries in any row, so it plays no part here.
    auto got = read(c.text, 100);
    ASSERT_TRUE(got) << c.text << ": " << got.cause();
    EXPECT_EQ(runs_text(got->runs), c.runs) << c.text;
    EXPECT_EQ(got->entries, c.entries) << c.text;
    EXPECT_EQ(got->too_wide, c.too_wide) << c.text;
    EXPECT_EQ(got->bad_lines, c.bad) << c.text;
  }
}

TEST(BlocklistRead, RefusesWhatIsNoList) {
  // A bad share that is too large refuses the whole text, good lines included: 2 bad of 3 here,
  // whereas 1 bad of 4 passes in the test above. Going over max_entries also refuses the list
  // instead of cutting it short, since 3 entries against a limit of 2 give no result at all.
  struct {
    const char* text;
    std::size_t max_entries;
    const char* cause;
  } cases[] = {
      {"<html><body>502 Bad Gateway</body></html>\n", 100, "1 of 1 lines are no address or prefix (the first is line 1)"},
      {"1.2.3.4\n<p>\n<p>\n", 100, "2 of 3 lines are no address or prefix (the first is line 2)"},
      {"\x1f\x8b\x08\x00garbage\n", 100, "no address or prefix"},
      {"1.2.3.4\n5.6.7.8\n9.9.9.9\n", 2, "more than max_entries = 2 entries"},
  };
  for (const auto& c : cases) {
    auto got = read(c.text, c.max_entries);
    ASSERT_FALSE(got) << c.text;
    // The expected words are looked for inside the cause, so a row need not spell out the full
    // message.
    EXPECT_NE(got.cause().find(c.cause), std::string::npos) << c.text << ": " << got.cause();
  }
}

TEST(BlocklistSpans, WhitelistCutOutOfWiderEntries) {
  struct {
    spans list, cut;
    const char* left;
  } cases[] = {
      {runs_of({"10.0.0.0/8"}), runs_of({"10.1.2.3"}), "10.0.0.0-10.1.2.2 10.1.2.4-10.255.255.255"},
      {runs_of({"10.0.0.0/24"}), runs_of({"10.0.0.0/25"}), "10.0.0.128-10.0.0.255"},
      {runs_of({"10.0.0.0/24"}), runs_of({"10.0.0.0/16"}), ""},
      {runs_of({"10.0.0.0/24", "10.0.2.0/24"}), runs_of({"10.0.0.255", "10.0.1.0/24", "10.0.2.0"}),
       "10.0.0.0-10.0.0.254 10.0.2.1-10.0.2.255"},
      {runs_of({"0.0.0.0/8"}), runs_of({"0.0.0.0"}), "0.0.0.1-0.255.255.255"},
      {runs_of({"255.0.0.0/8"}), runs_of({"255.255.255.255"}), "255.0.0.0-255.255.255.254"},
      {runs_of({"2001:db8::/32"}), runs_of({"2001:db8::1"}),
       "2001:db8::-2001:db8:: 2001:db8::2-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {runs_of({"192.0.2.0/24"}), runs_of({"2001:db8::/32"}), "192.0.2.0-192.0.2.255"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(runs_text(subtract(c.list, c.cut)), c.left) << runs_text(c.list) << " less " << runs_text(c.cut);
  }
  EXPECT_EQ(runs_text(merge(runs_of({"10.0.0.0/25"}), runs_of({"10.0.0.128/25", "10.0.2.0/24"}))),
            "10.0.0.0-10.0.0.255 10.0.2.0-10.0.2.255");
}

TEST(BlocklistConfig, TablesAndTheirProblems) {
  // The first table leaves out refresh_minutes and max_entries, so it shows their defaults, 60 and
  // 1000000. The second sets both.
  const std::string good =
      "firewall = \"nftables\"\n"
      "[[blocklist]]\nname = \"drop\"\nurl = \"https://example.org/drop.txt\"\n"
      "[[blocklist]]\nname = \"own\"\nfile = \"/etc/thornwall/block.txt\"\nrefresh_minutes = 5\nmax_entries = 10\n";
  auto loaded = quorvan::config::parse(good, "t.toml");
  ASSERT_TRUE(loaded.value) << (loaded.problems.empty() ? "" : loaded.problems[0]);
  ASSERT_EQ(loaded.value->blocklists.size(), 2u);
  EXPECT_EQ(loaded.value->blocklists[0].refresh_minutes, 60u);
  EXPECT_EQ(loaded.value->blocklists[0].max_entries, 1000000u);
  EXPECT_EQ(loaded.value->blocklists[1].file, "/etc/thornwall/block.txt");
  EXPECT_EQ(loaded.value->blocklists[1].refresh_minutes, 5u);
  EXPECT_EQ(loaded.value->blocklists[1].max_entries, 10u);

  // Each text breaks one rule. Where a problem starts with a line number, the lines of the text
  // give it: colour stands on the fifth line, hence t.toml:5.
  struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"[[blocklist]]\nname = \"a\"\nurl = \"https://x/\"\n", "t.toml:1: blocklist: needs firewall = \"nftables\""},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nurl = \"http://x/\"\n", "http:// is refused unless allow_http = true"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nurl = \"ftp://x/\"\n", "expected https://"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\n", "give exactly one of url and file"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nurl = \"https://x/\"\nfile = \"/f\"\n", "give exactly one"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a b\"\nfile = \"/f\"\n", "blocklist[0].name: expected 1 to 64"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nfile = \"f\"\n", "expected an absolute path"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nfile = \"/f\"\n[[blocklist]]\nname = \"a\"\nfile = \"/g\"\n",
       "blocklist[1].name: \"a\" is the name of another"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nfile = \"/f\"\nrefresh_minutes = 0\n", "refresh_minutes: expected a whole number"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nfile = \"/f\"\nmax_entries = \"many\"\n", "max_entries: expected a whole number"},
      {"firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nfile = \"/f\"\ncolour = 1\n", "t.toml:5: blocklist[0].colour: unknown key"},
      {"firewall = \"nftables\"\nblocklist = 3\n", "blocklist: expected an array of tables"},
  };
  for (const auto& c : cases) {
    auto got = quorvan::config::parse(c.text, "t.toml");
    // One problem is enough to leave the configuration without a value, even a mere unknown key.
    ASSERT_FALSE(got.value) << c.text;
    std::string all;
    // The problems are joined so that the expected one is found wherever it stands in the list.
    for (const auto& p : got.problems) all += p + "\n";
    EXPECT_NE(all.find(c.problem), std::string::npos) << c.text << "\n" << all;
  }
  // allow_http lets http in.
  EXPECT_TRUE(quorvan::config::parse("firewall = \"nftables\"\n[[blocklist]]\nname = \"a\"\nurl = \"http://x/\"\nallow_http = true\n",
                                     "t.toml")
                  .value);
}

TEST(BlocklistKeptCopy, HoldsTheBodyAndItsValidator) {
  // mkdtemp writes the finished name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/blocklist_kept.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  auto none = kept(dir, "drop");
  // Two levels are tested: the outer one says whether reading went well, the inner one whether a
  // copy exists. Having kept nothing yet is a success without a copy, not a failure.
  ASSERT_TRUE(none) << none.cause();
  EXPECT_FALSE(*none);
  // The number is the Unix time of the same moment as the HTTP date beside it. The quotes belong
  // to the tag and must come back with it.
  const kept_copy copy{"1.2.3.0/24 ; SBL1\n", {"\"abc\"", "Sat, 02 Jan 2027 10:00:00 GMT"}, 1798884000};
  ASSERT_TRUE(keep(dir, "drop", copy));
  auto back = kept(dir, "drop");
  ASSERT_TRUE(back) << back.cause();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->body, copy.body);
  EXPECT_EQ((*back)->v, copy.v);
  EXPECT_EQ((*back)->fetched, copy.fetched);
  // The kept copy is itself a list: its first line is a comment.
  std::ifstream file(kept_path(dir, "drop"));
  // The extra parentheses round the first argument keep this from being parsed as the declaration
  // of a function.
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(runs_text(read(all, 10)->runs), "1.2.3.0-1.2.3.255");
  // Once keep has returned, no temporary file may be left beside the copy.
  EXPECT_FALSE(std::filesystem::exists(kept_path(dir, "drop") + ".tmp"));
  std::filesystem::remove_all(dir);
}

TEST(BlocklistFetch, FileIsUnchangedWhileItsValidatorHolds) {
  char dir_template[] = "/tmp/blocklist_file.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  options o;
  o.name = "own";
  o.file = dir + "/list.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before fetch opens it.
  std::ofstream(o.file) << "192.0.2.1\n";
  // An empty validator matches no earlier fetch, so the body has to be delivered.
  auto first = fetch(o, {});
  ASSERT_TRUE(first) << first.cause();
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->body, "192.0.2.1\n");
  // The validator from the first fetch is handed back and the file has not been touched since, so
  // it is reported as unchanged.
  auto again = fetch(o, first->v);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unchanged);
  o.file = dir + "/missing.txt";
  auto missing = fetch(o, {});
  ASSERT_FALSE(missing);
  // The cause must name the path as well as the system's reason, so that a mistyped file setting
  // can be found from the message.
  EXPECT_NE(missing.cause().find("cannot open " + o.file + ": No such file"), std::string::npos) << missing.cause();
  std::filesystem::remove_all(dir);
}

}  // namespace
