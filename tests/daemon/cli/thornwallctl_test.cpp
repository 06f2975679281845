// thornwallctl run as a process against a control server with a stand-in daemon behind it: what
// it prints, on which stream, and its exit status.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/server.hpp"
#include "daemon/control/control_support.hpp"
#include "support/fake_sudo.hpp"
#include "support/run_program.hpp"

namespace {

using quorvan::control::change_result;
using quorvan::control::done;
using quorvan::control::refused;
using quorvan::control::server;
using quorvan::control::status_info;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using thornwall_tests::FakeBackend;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

using run_result = thornwall_tests::program_result;

// Formats a time as thornwallctl prints it under TZ=UTC, the zone run() sets, so expected output
// can be built with it. gmtime_r ignores the zone of the test process: 1714564803 gives 2024-05-01
// 12:00:03.
std::string utc(std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Each test gets a directory, a fake daemon and a running server of its own, so answers and
// recorded calls do not carry over. A test sets the fake's answer first, then runs the program,
// then looks at the output and the calls.
class Ctl : public testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT_TRUE leaves SetUp at once and googletest then skips the test body, so no
    // test goes on without a server.
    auto started = server::start(socket, "", daemon, nullptr);
    ASSERT_TRUE(started) << started.cause();
    srv = std::move(*started);
  }

  // Runs thornwallctl with args in UTC, so that local times are known here.
  run_result run(const std::vector<std::string>& args) {
    return thornwall_tests::run_program(THORNWALLCTL, args, {"TZ=UTC"});
  }

  // Declaration order matters: socket is built from dir, so dir comes first. Members are destroyed
  // in reverse, so srv goes before the daemon it was started with and the directory its socket
  // lies in.
  TempDir dir;
  const std::string socket = dir.file("control.sock");
  FakeBackend daemon;
  std::unique_ptr<server> srv;
};

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

TEST_F(Ctl, ChangesPrintOneLineAndExitByTheDaemonsAnswer) {
  struct {
    std::vector<std::string> args;
    change_result answer;
    // What the fake daemon should have recorded. Empty means the command must fail before the
    // daemon is asked; those cases answer done(), so their exit status 1 cannot come from the
    // daemon.
    std::string call;
    int code;
    std::string out, err;
  } cases[] = {
      {{"ban", "2001:DB8:0::1"}, done(), "ban 2001:db8::1", 0, "banned 2001:db8::1\n", ""},
      {{"unban", "203.0.113.9"}, done(), "unban 203.0.113.9", 0, "unbanned 203.0.113.9\n", ""},
      {{"forget", "::ffff:198.51.100.4"}, done(), "forget 198.51.100.4", 0,
       "forgot the failures of 198.51.100.4\n", ""},
      {{"unban", "203.0.113.9"}, refused("not banned"), "unban 203.0.113.9", 1, "",
       "thornwallctl: 203.0.113.9: not banned\n"},
      {{"ban", "127.0.0.1"}, refused("whitelisted"), "ban 127.0.0.1", 1, "",
       "thornwallctl: 127.0.0.1: whitelisted\n"},
      {{"ban", "1.2.3"}, done(), "", 1, "", "thornwallctl: 1.2.3: not an address\n"},
      {{"--json", "unban", "203.0.113.9"}, refused("not banned"), "unban 203.0.113.9", 1,
       "{\"error\":\"not banned\",\"ok\":false}\n", "thornwallctl: 203.0.113.9: not banned\n"},
      {{"ban", "192.0.2.1", "--json"}, done(), "ban 192.0.2.1", 0,
       "{\"address\":\"192.0.2.1\",\"ok\":true}\n", ""},
      {{"unban", "--everywhere", "2001:DB8::9"}, done(), "unban --everywhere 2001:db8::9", 0,
       "unbanned 2001:db8::9 here and on every host\n", ""},
      {{"unban", "--everywhere", "198.51.100.9"}, refused("bans are not shared"),
       "unban --everywhere 198.51.100.9", 1, "", "thornwallctl: 198.51.100.9: bans are not shared\n"},
      {{"fleet", "release", "web3"}, done(), "release web3", 0,
       "released web3: its bans are applied again\n", ""},
      {{"fleet", "release", "web4"}, refused("not held"), "release web4", 1, "",
       "thornwallctl: web4: not held\n"},
      {{"fleet", "release", "bad\x01host"}, done(), "", 1, "",
       "thornwallctl: bad\x01host: not a host name\n"},
  };
  for (const auto& c : cases) {
    daemon.answer(c.answer);
    // Calls pile up over the loop, as the cases share one fixture, so each case is judged by what
    // it adds: nothing, or exactly one.
    const auto before = daemon.calls().size();
    std::vector<std::string> args = {"--socket", socket};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run(args);
    EXPECT_EQ(r.code, c.code) << joined(c.args);
    EXPECT_EQ(r.out, c.out) << joined(c.args);
    EXPECT_EQ(r.err, c.err) << joined(c.args);
    const auto calls = daemon.calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << joined(c.args);
    } else {
      // Fatal, since back() below needs at least one call; asking the daemon twice would fail here
      // too.
      ASSERT_EQ(calls.size(), before + 1) << joined(c.args);
      EXPECT_EQ(calls.back(), c.call) << joined(c.args);
    }
  }
}

TEST_F(Ctl, ListIsATableInLocalTimeAndJsonForScripts) {
  // The lift times below lie 30 seconds past a whole minute or hour because the program reads the
  // clock later than this line. 42 * 60 + 30 is 2550 seconds, printed as 42 min; 30 seconds may
  // pass before that could become 41.
  const std::time_t now = std::time(nullptr);
  // Address, ban time, lift time and whether the ban is a dry run's. The second lift time is long
  // past, which gives "due now".
  daemon.answer_list({{"203.0.113.7", 1714564803, now + 42 * 60 + 30, false},
                      {"2001:db8::17", 1714564900, 1714564900, true}});
  run_result r = run({"--socket", socket, "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A column is as wide as its widest cell plus two spaces, here the 12 characters of
  // 2001:db8::17. The remaining time is padded where a note follows, but the first row ends
  // without trailing blanks.
  EXPECT_EQ(r.out,
            "ADDRESS       BANNED AT            LIFTS AT\n"
            "203.0.113.7   2024-05-01 12:00:03  " + utc(now + 42 * 60 + 30) + "  in 42 min\n"
            "2001:db8::17  2024-05-01 12:01:40  2024-05-01 12:01:40  due now    "
            "(dry run: would ban)\n");
  EXPECT_EQ(r.err, "");

  r = run({"--socket=" + socket, "list", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // With exceptions off, bad JSON gives a discarded value, which is no object, so the next line
  // fails and shows the raw output instead of the test ending in a throw.
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["ok"], true);
  ASSERT_EQ(doc["bans"].size(), 2u) << r.out;
  EXPECT_EQ(doc["bans"][0]["address"], "203.0.113.7");
  EXPECT_EQ(doc["bans"][0]["banned_at"], 1714564803);
  EXPECT_EQ(doc["bans"][0]["lifts_at"], now + 42 * 60 + 30);
  EXPECT_EQ(doc["bans"][0]["would_be"], false);
  EXPECT_EQ(doc["bans"][1]["would_be"], true);

  // A host of a fleet names the host that made each ban.
  daemon.answer_list({{"203.0.113.7", 1714564803, now + 42 * 60 + 30, false, false, 1, "web1"},
                      {"192.0.2.5", 1714564900, now + 2 * 3600 + 30, false, false, 1, "db2"}});
  r = run({"--socket", socket, "list"});
  EXPECT_EQ(r.out,
            "ADDRESS      ORIGIN  BANNED AT            LIFTS AT\n"
            "203.0.113.7  web1    2024-05-01 12:00:03  " + utc(now + 42 * 60 + 30) + "  in 42 min\n"
            "192.0.2.5    db2     2024-05-01 12:01:40  " + utc(now + 2 * 3600 + 30) + "  in 2 h\n");

  // A ban the firewall does not hold (it refused it, or lost its table) says so.
  daemon.answer_list({{"203.0.113.7", 1714564803, now + 42 * 60 + 30, false, true, 1, "", false}});
  r = run({"--socket", socket, "list"});
  EXPECT_THAT(r.out, HasSubstr("  in 42 min, pending, NOT IN THE FIREWALL\n"));
  r = run({"--socket", socket, "list", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"in_firewall\":false"));

  // With nothing to list, a sentence replaces the table and its header, while JSON keeps bans as
  // an empty array that a script can loop over as usual.
  daemon.answer_list({});
  r = run({"--socket", socket, "list"});
  EXPECT_EQ(r.out, "no bans in force\n");
  r = run({"--socket", socket, "--json", "list"});
  EXPECT_EQ(r.out, "{\"bans\":[],\"ok\":true}\n");
}

// One status_info is changed step by step and handed to the fake again after each change. What a
// part sets stays in s for the later parts unless it is reset, so order matters when a part is
// added or moved.
TEST_F(Ctl, StatusIsAFewAlignedLinesAndJsonForScripts) {
  // 11525 seconds ago. The printed age drops the 5 seconds and grows while the test runs, so 55
  // seconds remain before it would read 13 min.
  const std::time_t started = std::time(nullptr) - (3 * 3600 + 12 * 60 + 5);
  status_info s;
  s.sources = {{"file /var/log/auth.log", 120, ""}, {"journal ssh.service", 7, "journal gone"}};
  s.lines = 127;
  s.failures_tracked = 3;
  s.bans = 2;
  s.started = started;
  s.version = "0.1.0";
  daemon.answer_status(s);
  run_result r = run({"--socket", socket, "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared whole, so a firewall, blocklist or sharing line that appears without such data fails
  // here.
  EXPECT_EQ(r.out, "thornwalld 0.1.0, running since " + utc(started) + " (3 h 12 min)\n"
                   "lines read        127\n"
                   "failures tracked  3\n"
                   "bans in force     2\n"
                   "sources:\n"
                   "  file /var/log/auth.log  120 lines\n"
                   "  journal ssh.service     7 lines    (journal gone)\n");

  s.dry_run = true;
  daemon.answer_status(s);
  r = run({"--socket", socket, "status"});
  EXPECT_THAT(r.out, HasSubstr("(3 h 12 min), dry run: nothing reaches the firewall\n"));
  EXPECT_THAT(r.out, HasSubstr("\nwould-be bans     2\n"));

  r = run({"--socket", socket, "status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  // st refers into doc, which is parsed anew further down, so st must not be used after that.
  const auto& st = doc["status"];
  EXPECT_EQ(st["version"], "0.1.0");
  EXPECT_EQ(st["started"], started);
  EXPECT_EQ(st["dry_run"], true);
  EXPECT_EQ(st["lines"], 127);
  EXPECT_EQ(st["failures_tracked"], 3);
  EXPECT_EQ(st["bans"], 2);
  ASSERT_EQ(st["sources"].size(), 2u);
  EXPECT_EQ(st["sources"][0]["name"], "file /var/log/auth.log");
  EXPECT_EQ(st["sources"][0]["problem"], "");
  EXPECT_EQ(st["sources"][1]["lines"], 7);
  EXPECT_EQ(st["sources"][1]["problem"], "journal gone");

  // The firewall: its table put back, when and why; what it refuses.
  s.dry_run = false;
  s.firewall = "nftables";
  s.firewall_restored_at = started;
  s.firewall_restored = "table inet thornwall was gone; put back the table, its sets, chain and rules and 2 bans";
  // One refused change prints as "1 refused, tried again". The other numbers of that line are 0,
  // as this test does not set them.
  s.firewall_retrying = 1;
  daemon.answer_status(s);
  r = run({"--socket", socket, "status"});
  EXPECT_THAT(r.out, HasSubstr("firewall           nftables, 0 changes queued, last batch 0 in 0.0 ms, 1 refused, "
                               "tried again\n"
                               "firewall restored  " + utc(started) + " (3 h 12 min ago): table inet thornwall was "
                               "gone; put back the table, its sets, chain and rules and 2 bans\n"));
  s.firewall_problem = "table inet thornwall exists in a shape thornwalld does not make";
  daemon.answer_status(s);
  EXPECT_THAT(run({"--socket", socket, "status"}).out,
              HasSubstr("firewall problem   table inet thornwall exists in a shape thornwalld does not make\n"));
  doc = nlohmann::json::parse(run({"--socket", socket, "status", "--json"}).out, nullptr, false);
  EXPECT_EQ(doc["status"]["firewall_restored_at"], started);
  EXPECT_EQ(doc["status"]["firewall_restored"], s.firewall_restored);
  EXPECT_EQ(doc["status"]["firewall_problem"], s.firewall_problem);
  EXPECT_EQ(doc["status"]["firewall_retrying"], 1);
  // The firewall part takes back what it set, so the answers that follow carry none of it.
  s.firewall.clear();
  s.firewall_restored_at = 0;
  s.firewall_restored.clear();
  s.firewall_problem.clear();
  s.firewall_retrying = 0;

  // Each blocklist: its entries, last refresh, its source's validator, and its last error.
  s.blocklists = {{"drop", "https://lists.example/drop.txt", 1234, started, "ETag \"x\"",
                   "cannot fetch https://lists.example/drop.txt: HTTP status 403"},
                  {"ours", "/etc/thornwall/block.txt", 0, 0, "", ""}};
  daemon.answer_status(s);
  r = run({"--socket", socket, "status"});
  // The blanks after "never fetched" fill the refresh and validator columns so that the sources
  // line up. They can be fixed in the text because the date from utc() is 19 characters long and
  // the age is fixed by started.
  EXPECT_THAT(r.out, HasSubstr("blocklists:\n"
                               "  drop  1234 entries  refreshed " + utc(started) + " (3 h 12 min ago)  ETag \"x\"  "
                               "https://lists.example/drop.txt  (last error: cannot fetch https://lists.example/drop.txt: "
                               "HTTP status 403)\n"
                               "  ours  0 entries     never fetched                                             "
                               "/etc/thornwall/block.txt\n"));
  doc = nlohmann::json::parse(run({"--socket", socket, "status", "--json"}).out, nullptr, false);
  ASSERT_EQ(doc["status"]["blocklists"].size(), 2u);
  EXPECT_EQ(doc["status"]["blocklists"][0]["entries"], 1234);
  EXPECT_EQ(doc["status"]["blocklists"][0]["refreshed"], started);
  EXPECT_EQ(doc["status"]["blocklists"][0]["validator"], "ETag \"x\"");
  EXPECT_EQ(doc["status"]["blocklists"][0]["error"], s.blocklists[0].error);
  EXPECT_EQ(doc["status"]["blocklists"][1]["refreshed"], 0);
  s.blocklists.clear();

  // Sharing: where to, since when, what came and went, and who is held.
  s.dry_run = false;
  s.share = true;
  s.share_connected = true;
  s.share_connected_since = started;
  s.share_master = "10.0.0.5:6379";
  s.share_published = 5;
  s.share_received = 9;
  s.share_applied = 7;
  s.share_skipped = 1;
  s.share_held = 1;
  s.share_spooled = 2;
  s.share_behind_ms = 40;
  s.share_held_origins = {"web9"};
  daemon.answer_status(s);
  r = run({"--socket", socket, "status"});
  // The later counter lines are indented by 18 blanks, the width of the label column. The first of
  // them must end right after "1 held", which proves that a refused count of 0 is left out,
  // whereas "0 dropped" is printed.
  EXPECT_THAT(r.out, HasSubstr("shared bans       connected to 10.0.0.5:6379 since " + utc(started) +
                               " (3 h 12 min)\n"
                               "                  5 sent, 9 received, 7 applied, 1 skipped, 1 held\n"
                               "                  2 waiting to be sent, 0 dropped, 40 ms behind\n"
                               "held origins      web9 (thornwallctl fleet release HOST)\n"));
  // Entries refused for their signature are said only when there are any.
  s.share_refused = 3;
  daemon.answer_status(s);
  r = run({"--socket", socket, "status"});
  EXPECT_THAT(r.out, HasSubstr("1 skipped, 1 held, 3 refused (unsigned, forged or replayed)\n"));
  r = run({"--socket", socket, "status", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"share_refused\":3"));
}

// The two kinds of entry print differently: a name shows its addresses and next lookup, a file its
// count of entries.
TEST_F(Ctl, StatusShowsTheWhitelistsNamesAndFiles) {
  const std::time_t now = std::time(nullptr);
  status_info s;
  s.started = now;
  s.version = "0.1.0";
  // Kind, source, addresses, entries, bad lines, next lookup and problem. 330 and 3630 seconds are
  // 5 minutes and 1 hour with 30 seconds to spare for the program's start. The vpn entry has
  // addresses and a problem at once, and both are shown; the new one has neither addresses nor a
  // lookup time and reads as not resolved yet.
  s.whitelist = {
      {"name", "office.example.org", {"192.0.2.8", "2001:db8::7"}, 0, 0, now + 330, ""},
      {"name", "vpn.example.org", {"192.0.2.50"}, 0, 0, now + 3630, "A: Timeout while contacting DNS servers"},
      {"name", "new.example.org", {}, 0, 0, 0, ""},
      {"file", "/etc/thornwall/allow.list", {}, 2000, 1, 0, ""},
      {"file", "/etc/thornwall/later.list", {}, 0, 0, 0, "does not exist"}};
  daemon.answer_status(s);
  run_result r = run({"--socket", socket, "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("whitelist:\n"
                        "  name office.example.org         192.0.2.8, 2001:db8::7, asked again in 5 min\n"
                        "  name vpn.example.org            192.0.2.50, asked again in 1 h                "
                        "(A: Timeout while contacting DNS servers)\n"
                        "  name new.example.org            not resolved yet\n"
                        "  file /etc/thornwall/allow.list  2000 entries, 1 bad line left out\n"
                        "  file /etc/thornwall/later.list  0 entries                                     "
                        "(does not exist)\n"));
  auto doc = nlohmann::json::parse(run({"--socket", socket, "status", "--json"}).out, nullptr, false);
  const auto& w = doc["status"]["whitelist"];
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0]["kind"], "name");
  EXPECT_EQ(w[0]["source"], "office.example.org");
  EXPECT_EQ(w[0]["addresses"], nlohmann::json::array({"192.0.2.8", "2001:db8::7"}));
  EXPECT_EQ(w[0]["next_lookup"], now + 330);
  EXPECT_EQ(w[1]["problem"], "A: Timeout while contacting DNS servers");
  EXPECT_EQ(w[3]["kind"], "file");
  EXPECT_EQ(w[3]["entries"], 2000);
  EXPECT_EQ(w[3]["bad_lines"], 1);
  // contains() is needed because w is const, and operator[] on a const object must not be given a
  // missing key.
  EXPECT_FALSE(w[3].contains("addresses"));
}

// Exit status 3 means that no daemon could be reached, apart from 1 for a refusal and 2 for wrong
// usage or configuration. The fixture's server runs too, but at another path.
TEST_F(Ctl, NoDaemonAtThePathExitsThree) {
  const std::string stale = dir.file("stale.sock");
  // A socket file without a listener makes connecting fail with "Connection refused", while a path
  // without a file gives "No such file or directory".
  thornwall_tests::make_stale_socket(stale);
  struct {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.file("none.sock"), "no daemon answers at " + dir.file("none.sock") +
                                  ": No such file or directory"},
      {stale, "no daemon answers at " + stale + ": Connection refused"},
  };
  for (const auto& c : cases) {
    run_result r = run({"--socket", c.path, "status"});
    EXPECT_EQ(r.code, 3) << c.path;
    EXPECT_EQ(r.err, "thornwallctl: " + c.err + "\n") << c.path;
    EXPECT_EQ(r.out, "") << c.path;
  }
}

// Without --socket, the path comes from control_socket in the file that --config names. The empty
// list proves that the fake daemon was reached, as it has been given no bans.
TEST_F(Ctl, FindsTheSocketInTheConfiguration) {
  const std::string config = dir.file("thornwall.toml");
  write_file(config, "ban_minutes = 60\ncontrol_socket = \"" + socket + "\"\n");
  run_result r = run({"--config", config, "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no bans in force\n");

  struct {
    const char* name;
    std::string content;  // empty: no file
    std::string err;
  } broken[] = {
      {"missing file", "", "thornwallctl: " + dir.file("broken.toml") + ": "},
      {"not TOML", "control_socket = [\n", "thornwallctl: " + dir.file("broken.toml") + ":1: "},
      {"not a string", "control_socket = 5\n",
       "thornwallctl: " + dir.file("broken.toml") + ": control_socket must be a string\n"},
  };
  for (const auto& c : broken) {
    ::unlink(dir.file("broken.toml").c_str());
    // The previous case's file is removed above, so empty content leaves the path without a file.
    if (!c.content.empty()) write_file(dir.file("broken.toml"), c.content);
    r = run({"--config", dir.file("broken.toml"), "list"});
    EXPECT_EQ(r.code, 2) << c.name;
    // Compares the start alone, as the rest can be the wording of the system or the TOML parser.
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
  }
}

// The live server's path goes in front of each case, so a change that slipped through would show
// in the daemon's calls. That prefix also makes the --config case a conflict and leaves the first
// case with an option but no command.
TEST_F(Ctl, UsageErrorsExitTwoAndAskNobody) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"ban"}, "ban needs an address"},
      {{"list", "extra"}, "unexpected extra"},
      {{"unban", "1.2.3.4", "5.6.7.8"}, "unexpected 5.6.7.8"},
      {{"ban", "--everywhere", "1.2.3.4"}, "--everywhere is for unban"},
      {{"release", "web3"}, "unknown command release"},
      {{"fleet", "stop"}, "fleet release HOST"},
      {{"fleet", "release"}, "release needs a host"},
      {{"status", "--socket"}, "--socket needs a path"},
      {{"--bogus", "status"}, "unknown option --bogus"},
      {{"--config", "x.toml", "status"}, "--socket and --config exclude each other"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--socket", socket};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run(args);
    EXPECT_EQ(r.code, 2) << joined(c.args);
    // The whole of stderr is compared, with the hint to --help that refusals and an unreachable
    // daemon do not print.
    EXPECT_EQ(r.err, "thornwallctl: " + c.err + "\nTry 'thornwallctl --help'.\n")
        << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
  EXPECT_THAT(daemon.calls(), IsEmpty());

  // --help and --version need neither socket nor command, and their text goes to stdout with
  // status 0.
  run_result help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, StartsWith("usage: thornwallctl "));
  run_result version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, StartsWith("thornwallctl "));
}

}  // namespace
