/*
 * Feeds TOML text to the configuration parser and compares what comes back: the settings, or the
 * problem lines given in their place. The tests go from the defaults through a full file and the
 * limits of the numbers to mistakes of meaning and text that is no TOML. They parse strings under
 * a fixed file name, so that positions such as thornwall.toml:11 can be compared in full; the last
 * test reads from disk and expects the real path there. Settings are read after ASSERT_TRUE has
 * shown that there is a value, and the failing cases expect none.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_sudo.hpp"

namespace {

using quorvan::address::parse;
using quorvan::config::load;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

// The name serves as the label in origins and problems. The view carries its length, so text with
// a zero byte inside reaches the parser whole.
quorvan::config::loaded parse_text(std::string_view text) {
  return quorvan::config::parse(text, "thornwall.toml");
}

// Puts each problem on a line of its own for the message of a failed assertion; no problems give
// an empty text.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Config, AnEmptyFileGivesTheDefaults) {
  // A comment sets no key, so the values below are those a host gets for keys it leaves out.
  const auto got = parse_text("# nothing set\n");
  ASSERT_TRUE(got.value) << joined(got.problems);
  EXPECT_THAT(got.problems, IsEmpty());
  const auto& s = *got.value;
  EXPECT_EQ(s.ban_minutes, 60u);
  EXPECT_EQ(s.window_minutes, 10u);
  EXPECT_EQ(s.fail_limit, 5u);
  EXPECT_EQ(s.ban_list, "/var/lib/thornwall/thornwall.db");
  EXPECT_EQ(s.state_dir, "/var/lib/thornwall");
  EXPECT_EQ(s.control.socket, "/run/thornwall/control.sock");
  EXPECT_EQ(s.control.group, "");
  // written holds the entries as text, fixed is what addresses are checked against. Both are empty
  // here, so the parser does not add loopback by itself.
  EXPECT_THAT(s.allow.written, IsEmpty());
  EXPECT_TRUE(s.allow.fixed.empty());
  EXPECT_THAT(s.watches, IsEmpty());
  EXPECT_THAT(s.services, IsEmpty());
}

constexpr const char* full = R"(# A host that protects sshd and a web login.
ban_minutes = 120
window_minutes = 15
fail_limit = 3
ban_list = "/srv/thornwall/bans.db"
state_dir = "/srv/thornwall"
whitelist = ["127.0.0.1", "::1", "192.0.2.0/24", "2001:db8::/32"]
control_socket = "/run/thornwall/ctl.sock"
control_group = "adm"

[[watch]]
service = "sshd"
file = "/var/log/auth.log"

[[watch]]
service = "sshd"
journal = "ssh.service"
journal_dir = "/var/log/journal"

[[watch]]
service = "weblogin"
file = "/var/log/weblogin.log"

[[service]]
name = "weblogin"
patterns = ['^login failed for \S+ from <HOST>$', 'bad token from <HOST>']
)";

TEST(Config, AFullConfigurationIsReadAsWritten) {
  const auto got = parse_text(full);
  ASSERT_TRUE(got.value) << joined(got.problems);
  const auto& s = *got.value;
  // The values of the top-level keys differ from their defaults, 120 minutes against 60 for this
  // one, so a key that was ignored would show.
  EXPECT_EQ(s.ban_minutes, 120u);
  EXPECT_EQ(s.window_minutes, 15u);
  EXPECT_EQ(s.fail_limit, 3u);
  EXPECT_EQ(s.ban_list, "/srv/thornwall/bans.db");
  EXPECT_EQ(s.state_dir, "/srv/thornwall");
  EXPECT_EQ(s.control.socket, "/run/thornwall/ctl.sock");
  EXPECT_EQ(s.control.group, "adm");
  EXPECT_THAT(s.allow.written, ElementsAre("127.0.0.1", "::1", "192.0.2.0/24", "2001:db8::/32"));
  for (const char* inside :
       {"127.0.0.1", "::1", "192.0.2.200", "2001:db8:7::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(s.allow.fixed.contains(*parse(inside))) << inside;
  }
  for (const char* outside : {"127.0.0.2", "::2", "192.0.3.1", "2001:db9::1"}) {
    EXPECT_FALSE(s.allow.fixed.contains(*parse(outside))) << outside;
  }

  ASSERT_EQ(s.watches.size(), 3u);
  EXPECT_EQ(s.watches[0].service, "sshd");
  EXPECT_EQ(s.watches[0].file, "/var/log/auth.log");
  EXPECT_EQ(s.watches[0].journal, "");
  // The origin is the line of the [[watch]] header, not of a key in the table.
  EXPECT_EQ(s.watches[0].origin, "thornwall.toml:11");
  EXPECT_EQ(s.watches[1].service, "sshd");
  EXPECT_EQ(s.watches[1].file, "");
  EXPECT_EQ(s.watches[1].journal, "ssh.service");
  EXPECT_EQ(s.watches[1].journal_dir, "/var/log/journal");
  EXPECT_EQ(s.watches[1].origin, "thornwall.toml:15");
  EXPECT_EQ(s.watches[2].service, "weblogin");

  ASSERT_EQ(s.services.size(), 1u);
  EXPECT_EQ(s.services[0].name, "weblogin");
  // Patterns come out as typed, with <HOST> still in place. The doubled backslash is C++ escaping
  // for the single one in the text.
  EXPECT_THAT(s.services[0].patterns,
              ElementsAre("^login failed for \\S+ from <HOST>$", "bad token from <HOST>"));
}

TEST(Config, AWatchedFilesLinesEndAsItsWatchSays) {
  // A configuration written before line_end existed reads its files as syslog files.
  struct {
    const char* line_end;  // the key's line, or "" for none
    bool crlf;
  } cases[] = {{"", false}, {"line_end = \"lf\"\n", false}, {"line_end = \"crlf\"\n", true}};
  for (const auto& c : cases) {
    // The leading std::string makes + join text, as two char pointers cannot be added. line_end
    // goes last so that it falls inside the [[watch]] table.
    const auto got = parse_text(std::string("[[watch]]\nservice = \"sshd\"\nfile = \"/l\"\n") +
                                c.line_end);
    ASSERT_TRUE(got.value) << c.line_end << joined(got.problems);
    ASSERT_EQ(got.value->watches.size(), 1u);
    EXPECT_EQ(got.value->watches[0].crlf_lines, c.crlf) << c.line_end;
  }
}

// The table of mistakes below holds the other side of these limits: for ban_minutes, 1 and
// 71582788 pass here while 0 and 71582789 fail there.
TEST(Config, TheLimitsOfEachNumberAreAccepted) {
  struct {
    std::string text;
    // 71582788 minutes are 4294967280 seconds, 15 short of the largest 32-bit value, 4294967295,
    // so one minute more would overflow. fail_limit is a plain count and may use the whole range
    // from 1.
    std::uint32_t ban, window, limit;
  } cases[] = {
      {"ban_minutes = 1\nwindow_minutes = 1\nfail_limit = 1\n", 1, 1, 1},
      // The most minutes whose seconds still fit the engine's 32 bits.
      {"ban_minutes = 71582788\nwindow_minutes = 71582788\nfail_limit = 4294967295\n", 71582788,
       71582788, 4294967295u},
  };
  for (const auto& c : cases) {
    const auto got = parse_text(c.text);
    ASSERT_TRUE(got.value) << c.text << joined(got.problems);
    EXPECT_EQ(got.value->ban_minutes, c.ban) << c.text;
    EXPECT_EQ(got.value->window_minutes, c.window) << c.text;
    EXPECT_EQ(got.value->fail_limit, c.limit) << c.text;
  }
}

// Each kind of mistake, with the one line that says it. Nothing is set from a file with one.
TEST(Config, EachMistakeGivesOneLineThatSaysWhereAndWhat) {
  struct {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"bantime = 60\n", {"thornwall.toml:1: unknown key \"bantime\""}},
      {"ban_minutes = 60\n\n[watch]\nfile = \"x\"\n",
       {"thornwall.toml:3: watch: expected an array of tables ([[watch]]), got a table"}},
      {"ban_minutes = \"60\"\n",
       {"thornwall.toml:1: ban_minutes: expected an integer, got a string"}},
      {"window_minutes = 1.5\n",
       {"thornwall.toml:1: window_minutes: expected an integer, got a floating-point number"}},
      {"fail_limit = true\n", {"thornwall.toml:1: fail_limit: expected an integer, got a boolean"}},
      {"ban_minutes = 0\n", {"thornwall.toml:1: ban_minutes: must be from 1 to 71582788, got 0"}},
      {"ban_minutes = 71582789\n",
       {"thornwall.toml:1: ban_minutes: must be from 1 to 71582788, got 71582789"}},
      {"window_minutes = -10\n",
       {"thornwall.toml:1: window_minutes: must be from 1 to 71582788, got -10"}},
      {"fail_limit = 0\n", {"thornwall.toml:1: fail_limit: must be from 1 to 4294967295, got 0"}},
      {"fail_limit = 4294967296\n",
       {"thornwall.toml:1: fail_limit: must be from 1 to 4294967295, got 4294967296"}},
      {"ban_list = \"\"\n", {"thornwall.toml:1: ban_list: must not be empty"}},
      {"ban_growth = 0.5\n", {"thornwall.toml:1: ban_growth: must be from 1 to 1000, got 0.500000"}},
      {"ban_growth = \"2\"\n", {"thornwall.toml:1: ban_growth: expected a number, got a string"}},
      {"ipv6_prefix = 129\n", {"thornwall.toml:1: ipv6_prefix: must be from 32 to 128, got 129"}},
      {"ipv6_prefix = 0\n", {"thornwall.toml:1: ipv6_prefix: must be from 32 to 128, got 0"}},
      {"ipv4_prefix = 33\n", {"thornwall.toml:1: ipv4_prefix: must be from 16 to 32, got 33"}},
      {"firewall = \"iptables\"\n",
       {"thornwall.toml:1: firewall must be \"ufw\" or \"nftables\", not \"iptables\""}},
      {"forward = \"yes\"\n",
       {"thornwall.toml:1: forward: expected a boolean (true or false), got a string"}},
      {"early_drop = 1\n",
       {"thornwall.toml:1: early_drop: expected a boolean (true or false), got an integer"}},
      {"firewall = \"ufw\"\nearly_drop = true\n",
       {"thornwall.toml:2: early_drop = true needs firewall = \"nftables\" (firewall is \"ufw\")"}},
      {"early_drop = true\n",
       {"thornwall.toml:1: early_drop = true needs firewall = \"nftables\" (firewall is \"ufw\")"}},
      {"[[watch]]\nservice = \"sshd\"\nfile = \"/var/log/auth.log\"\nfail_limit = \"3\"\n",
       {"thornwall.toml:4: watch[0].fail_limit: expected an integer, got a string"}},
      {"[[watch]]\nservice = \"sshd\"\nfile = \"/var/log/auth.log\"\nipv4_prefix = 8\n",
       {"thornwall.toml:4: watch[0].ipv4_prefix: must be from 16 to 32, got 8"}},
      {"state_dir = 7\n", {"thornwall.toml:1: state_dir: expected a string, got an integer"}},
      {"control_socket = \"\"\n", {"thornwall.toml:1: control_socket: must not be empty"}},
      {"control_group = [\"adm\"]\n",
       {"thornwall.toml:1: control_group: expected a string, got an array"}},
      {"whitelist = \"127.0.0.1\"\n",
       {"thornwall.toml:1: whitelist: expected an array of addresses and prefixes, got a string"}},
      {"whitelist = [\n  \"127.0.0.1\",\n  \"::1\",\n  \"10.0.0.300\",\n  \"10.0.0.0/33\",\n  "
       "7,\n]\n",
       {"thornwall.toml:4: whitelist[2]: \"10.0.0.300\" is not an address or prefix",
        "thornwall.toml:5: whitelist[3]: \"10.0.0.0/33\": the prefix length must be a number from "
        "0 to 32",
        "thornwall.toml:6: whitelist[4]: expected a string, got an integer"}},
      {"whitelist = [\"[::1]\", \"local_host-.\"]\n",
       {"thornwall.toml:1: whitelist[0]: \"[::1]\" is not an address or prefix",
        "thornwall.toml:1: whitelist[1]: \"local_host-.\" is not an address or prefix, nor a DNS "
        "name (a label that begins or ends in '-')"}},
      {"watch = \"sshd\"\n",
       {"thornwall.toml:1: watch: expected an array of tables ([[watch]]), got a string"}},
      {"[[watch]]\nservice = \"sshd\"\nfille = \"/var/log/auth.log\"\n",
       {"thornwall.toml:3: watch[0]: unknown key \"fille\""}},
      {"[[watch]]\nservice = \"sshd\"\n",
       {"thornwall.toml:1: watch[0]: give file or journal, the lines to read"}},
      {"[[watch]]\nservice = \"sshd\"\nfile = \"/var/log/auth.log\"\njournal = \"ssh.service\"\n",
       {"thornwall.toml:1: watch[0]: give file or journal, not both"}},
      {"[[watch]]\nfile = \"/var/log/auth.log\"\n",
       {"thornwall.toml:1: watch[0]: no service (whose patterns read these lines)"}},
      {"[[watch]]\nservice = \"sshd\"\nfile = \"/var/log/auth.log\"\njournal_dir = \"/j\"\n",
       {"thornwall.toml:1: watch[0]: journal_dir goes with journal, not with file"}},
      {"[[watch]]\nservice = \"sshd\"\nfile = \"/var/log/sshd.log\"\nline_end = \"CRLF\"\n",
       {"thornwall.toml:4: watch[0].line_end: \"CRLF\" is neither \"lf\" (syslog files) nor "
        "\"crlf\" (sshd -E)"}},
      {"[[watch]]\nservice = \"sshd\"\njournal = \"ssh.service\"\nline_end = \"lf\"\n",
       {"thornwall.toml:1: watch[0]: line_end goes with file, not with journal"}},
      {"[[watch]]\nservice = \"sshd\"\nfile = 3\n",
       {"thornwall.toml:3: watch[0].file: expected a string, got an integer"}},
      {"[[watch]]\nservice = \"sshd\"\njournal = \"\"\n",
       {"thornwall.toml:3: watch[0].journal: must not be empty"}},
      {"[[watch]]\nservice = \"sshd\"\njournal = \"ssh\"\n",
       {"thornwall.toml:1: watch[0]: journal: \"ssh\" is not a unit name (such as "
        "\"ssh.service\")"}},
      {"[[watch]]\nservice = \"sshd\"\nfile = \"/var/log/auth.log\"\n\n"
       "[[watch]]\nservice = \"sshd\"\nfile = \"/var/log/auth.log\"\n",
       {"thornwall.toml:5: watch[1]: \"/var/log/auth.log\" is watched already, at "
        "thornwall.toml:1"}},
      {"watch = [1]\n", {"thornwall.toml:1: watch[0]: expected a table, got an integer"}},
      {"[[service]]\nname = \"web\"\nregex = [\"<HOST>\"]\n",
       {"thornwall.toml:3: service[0]: unknown key \"regex\""}},
      {"[[service]]\npatterns = [\"from <HOST>\"]\n",
       {"thornwall.toml:1: service[0]: no name (what a [[watch]] calls it by)"}},
      {"[[service]]\nname = \"web\"\n",
       {"thornwall.toml:1: service[0]: no patterns (regular expressions with <HOST>)"}},
      {"[[service]]\nname = \"web\"\npatterns = []\n",
       {"thornwall.toml:1: service[0]: no patterns (regular expressions with <HOST>)"}},
      {"[[service]]\nname = \"web\"\npatterns = \"from <HOST>\"\n",
       {"thornwall.toml:3: service[0].patterns: expected an array of regular expressions, got a "
        "string"}},
      {"[[service]]\nname = \"web\"\npatterns = [\"login failed from (\\\\S+)\"]\n",
       {"thornwall.toml:3: service[0].patterns[0]: no <HOST> in \"login failed from (\\S+)\" to "
        "say where the address is"}},
      {"[[service]]\nname = \"web\"\npatterns = [\"from <HOST>\"]\n\n"
       "[[service]]\nname = \"web\"\npatterns = [\"by <HOST>\"]\n",
       {"thornwall.toml:5: service[1]: a service named \"web\" is defined already, at "
        "thornwall.toml:1"}},
      // Every problem of a file at once, in the order of the file.
      {"ban_minutes = 0\nbantime = 5\nwhitelist = [\"nowhere here\"]\n",
       {"thornwall.toml:1: ban_minutes: must be from 1 to 71582788, got 0",
        "thornwall.toml:2: unknown key \"bantime\"",
        "thornwall.toml:3: whitelist[0]: \"nowhere here\" is not an address or prefix, nor a DNS "
        "name (a character no name holds)"}},
  };
  for (const auto& c : cases) {
    const auto got = parse_text(c.text);
    // Texts are compared exactly, so a change of wording in the parser has to be made here as
    // well.
    EXPECT_EQ(got.problems, c.problems) << c.text;
    // One mistake withholds the whole configuration; the bad key does not fall back to its
    // default.
    EXPECT_FALSE(got.value) << c.text;
  }
}

// forward's default follows the firewall: on in nftables mode (a chain lookup per forwarded
// packet), off in ufw mode (a second command per ban); early_drop is off unless asked for.
TEST(Config, TheFirewallKeysAndTheirDefaults) {
  // Some cases put firewall last, as the outcome must not depend on the order of the keys.
  // early_drop = true is accepted ahead of firewall = "nftables", so the check that ties the two
  // together has to wait until both have been read.
  struct {
    const char* text;
    const char* kind;
    // What forwards() returns: the value of forward if the file gives one, otherwise true for
    // nftables and false for ufw.
    bool forwards;
    bool early_drop;
  } cases[] = {
      {"", "ufw", false, false},
      {"firewall = \"nftables\"\n", "nftables", true, false},
      {"firewall = \"nftables\"\nforward = false\n", "nftables", false, false},
      {"firewall = \"ufw\"\nforward = true\n", "ufw", true, false},
      {"forward = false\nfirewall = \"ufw\"\n", "ufw", false, false},
      {"firewall = \"nftables\"\nearly_drop = true\n", "nftables", true, true},
      {"early_drop = true\nforward = false\nfirewall = \"nftables\"\n", "nftables", false, true},
      {"firewall = \"ufw\"\nearly_drop = false\n", "ufw", false, false},
  };
  for (const auto& c : cases) {
    const auto got = parse_text(c.text);
    ASSERT_TRUE(got.value) << c.text << joined(got.problems);
    EXPECT_EQ(got.value->firewall.kind, c.kind) << c.text;
    EXPECT_EQ(got.value->firewall.forwards(), c.forwards) << c.text;
    EXPECT_EQ(got.value->firewall.early_drop, c.early_drop) << c.text;
  }
}

// Text that breaks TOML's own rules gives a single problem, unlike mistakes in a readable file,
// which are collected. The cases are a key without a value, a key set twice, brackets left open,
// and bytes that TOML does not allow.
TEST(Config, TextThatIsNoTomlGivesTheParsersLineAndWord) {
  struct {
    // A std::string can hold a zero byte, but the case with one has to pass its length, 18,
    // because construction from the literal alone would stop at the zero. The last case splits its
    // literal after \x7f, since the E that follows would be read as one more hex digit.
    std::string text;
    // Fixes the line but not the words after it, which are the TOML parser's. For the list that is
    // left open, the line number is not fixed either.
    std::string starts;
  } cases[] = {
      {"ban_minutes = 60\nfail_limit =\n", "thornwall.toml:2: "},
      {"ban_minutes = 60\nban_minutes = 61\n", "thornwall.toml:2: "},
      {"[[watch]\nservice = \"sshd\"\n", "thornwall.toml:1: "},
      {"whitelist = [\"127.0.0.1\"\n", "thornwall.toml:"},
      {"ban_list = \"/var/lib/\xff\xfe.db\"\n", "thornwall.toml:1: "},
      {std::string("ban_list = \"/a\0b\"\n", 18), "thornwall.toml:1: "},
      {"\x7f"
       "ELF\x02\x01\x01",
       "thornwall.toml:1: "},
  };
  for (const auto& c : cases) {
    const auto got = parse_text(c.text);
    EXPECT_FALSE(got.value) << c.text;
    ASSERT_EQ(got.problems.size(), 1u) << c.text << joined(got.problems);
    EXPECT_THAT(got.problems[0], StartsWith(c.starts)) << c.text;
    // More than five characters must follow the expected start, so that a bare position does not
    // pass for an explanation.
    EXPECT_GT(got.problems[0].size(), c.starts.size() + 5) << "says what is wrong: " << c.text;
  }
}

// load() puts the path it was given where the other tests have thornwall.toml, both in origins and
// in problems. The file is rewritten between the calls, so the second result must come from a
// fresh read.
TEST(Config, LoadReadsTheFileAndNamesItInEachProblem) {
  TempDir dir;
  const std::string path = dir.file("thornwall.toml");
  write_file(path, "fail_limit = 2\n[[watch]]\nservice = \"sshd\"\njournal = \"ssh.service\"\n");
  const auto got = load(path);
  ASSERT_TRUE(got.value) << joined(got.problems);
  EXPECT_EQ(got.value->fail_limit, 2u);
  ASSERT_EQ(got.value->watches.size(), 1u);
  EXPECT_EQ(got.value->watches[0].origin, path + ":2");

  write_file(path, "fail_limit = 0\n");
  EXPECT_THAT(load(path).problems,
              ElementsAre(path + ":1: fail_limit: must be from 1 to 4294967295, got 0"));

  // Two paths that cannot be read, for different reasons. The problem then has a path but no line,
  // as there is no text to point into, and ends in the system's words for the error. A directory
  // has to fail like this and not pass as an empty file, which would give the defaults.
  struct {
    std::string path, problem;
  } unreadable[] = {
      {dir.file("missing.toml"),
       dir.file("missing.toml") + ": cannot read: No such file or directory"},
      {dir.path(), dir.path() + ": cannot read: Is a directory"},
  };
  for (const auto& c : unreadable) {
    const auto failed = load(c.path);
    EXPECT_FALSE(failed.value) << c.path;
    EXPECT_THAT(failed.problems, ElementsAre(c.problem)) << c.path;
  }
}

}  // namespace
