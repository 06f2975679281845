// thornwalld's own view of its built-in services: --services lists them, --check shows what a
// watch of each uses, and --scan of the logs their real servers wrote bans the failing clients.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_sudo.hpp"
#include "support/run_program.hpp"

namespace {

using testing::HasSubstr;
using thornwall_tests::run_program;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

// Runs the daemon binary to completion in every test and judges it by exit code and output, so no
// process outlives a case. Where a configuration is needed, the test writes it into its own
// TempDir, which keeps state and ban list of one case away from the next. The scan tests then
// parse the JSON report and compare its bans with the addresses, and for the hand-written logs
// also the times, that the log lines imply.
const std::string fixtures = THORNWALL_PATTERN_FIXTURES;

TEST(BuiltinServices, ServicesListsEachWithItsSourcesPatternsAndExamples) {
  const auto r = run_program(THORNWALLD, {"--services"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string id :
       {"sshd-failed-password", "nginx-password-mismatch", "nginx-user-not-found",
        "apache-password-mismatch", "apache-user-not-found", "postfix-sasl-failed",
        "dovecot-auth-failed"}) {
    // The newline and two spaces tie the id to the start of an indented line, so a mention of it
    // inside other text does not pass.
    EXPECT_THAT(r.out, HasSubstr("\n  " + id + ": counts")) << id;
  }
  // Only the sshd heading goes without a leading newline, so it may open the output; the others
  // must begin a line.
  for (const std::string head :
       {"sshd: ", "\nnginx-auth: ", "\napache-auth: ", "\npostfix-sasl: ", "\ndovecot: "}) {
    EXPECT_THAT(r.out, HasSubstr(head)) << head;
  }
  EXPECT_THAT(r.out, HasSubstr("read from: journal postfix@-.service"));
  EXPECT_THAT(r.out, HasSubstr("read from: journal dovecot.service"));
  EXPECT_THAT(r.out, HasSubstr("    e.g. 2026/12/25 07:42:05 [error] "));
}

TEST(BuiltinServices, CheckShowsThePatternsOfEachWatch) {
  TempDir dir;
  // These keys must come before the first [[watch]]: in TOML a key after a table header belongs to
  // that table.
  std::string config = "state_dir = \"" + dir.file("state") + "\"\nban_list = \"" +
                       dir.file("db") + "\"\ncontrol_socket = \"" + dir.file("c.sock") + "\"\n";
  for (const std::string service : {"nginx-auth", "apache-auth", "postfix-sasl", "dovecot"}) {
    // Each watch gets a log that exists but is empty, so the pattern text expected below cannot
    // come from log lines.
    write_file(dir.file(service + ".log"), "");
    config += "[[watch]]\nservice = \"" + service + "\"\nfile = \"" + dir.file(service + ".log") +
              "\"\n";
  }
  write_file(dir.file("thornwall.toml"), config);
  const auto r = run_program(THORNWALLD, {"--check", "--config", dir.file("thornwall.toml")});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (const std::string line :
       {"for nginx-auth\n", "\n  nginx-password-mismatch: user \"USER\": password mismatch",
        "for apache-auth\n", "\n  apache-user-not-found: [client ADDR:PORT] AH01618: ",
        "for postfix-sasl\n", "\n  postfix-sasl-failed: warning: NAME[ADDR]: SASL ",
        "for dovecot\n", "\n  dovecot-auth-failed: imap-login|pop3-login: "}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  EXPECT_THAT(r.out, HasSubstr("configuration is sound"));
}

// The recorded sessions: per family 6 (nginx), 8 (Apache) and 4 (Postfix) failures of one
// client, and a planted 203.0.113.9 in user names.
TEST(BuiltinServices, ScanOfTheRealServersLogsBansTheirFailingClients) {
  struct one {
    std::string service, log;
  };
  for (const one& c : std::vector<one>{{"nginx-auth", "nginx-auth.log"},
                                       {"apache-auth", "apache-auth.log"},
                                       {"postfix-sasl", "postfix-maillog.log"}}) {
    TempDir dir;
    thornwall_tests::FakeSudo sudo;  // a scan must never run it
    // x.log is not created here: the lines come from the fixture given to --scan, and the watch
    // names the service. The limit of 3 lies below the smallest session, Postfix with 4 failures.
    write_file(dir.file("thornwall.toml"),
               "fail_limit = 3\nstate_dir = \"" + dir.file("state") + "\"\nban_list = \"" +
                   dir.file("db") + "\"\n[[watch]]\nservice = \"" + c.service + "\"\nfile = \"" +
                   dir.file("x.log") + "\"\n");
    const auto r = run_program(THORNWALLD, {"--scan", fixtures + "/" + c.log, "--config",
                                            dir.file("thornwall.toml"), "--json"},
                               {"TZ=UTC"});
    // A failure here ends the whole test, later services included, before output that may not be
    // JSON reaches the parser, which would throw.
    ASSERT_EQ(r.code, 0) << c.service << ": " << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<std::string> banned;
    for (const auto& b : doc["bans"]) banned.push_back(b["address"]);
    EXPECT_THAT(banned, testing::UnorderedElementsAre("192.0.2.2", "2001:db8:7477::2"))
        << c.service << ": " << doc.dump();
    EXPECT_EQ(doc["addresses"], 2) << c.service;
    EXPECT_TRUE(sudo.commands().empty());
  }
}

// A Dovecot line that sums up three tries bans at a limit of three, at the line's own time; an
// nginx line's time is nginx's own, in its own frame.
TEST(BuiltinServices, ScanCountsEachTryALineReportsAtTheLinesOwnTime) {
  struct one {
    std::string service, log;
    std::string banned;
    // Seconds since the epoch: midnight of that day is 1798156800, and 07:45:03 adds 27903, which
    // gives 1798184703.
    long long time;  // 2026-12-25, UTC
  };
  // The limit of 3 is reached in two ways: by one Dovecot line worth three attempts, and by three
  // nginx lines worth one each. The nginx lines mix two patterns and two users, so failures must
  // add up per address, and the ban carries the third line's time, 07:42:07.
  const std::vector<one> cases = {
      {"dovecot",
       "2026-12-25T07:45:03.000000+00:00 mail dovecot: imap-login: Disconnected: Aborted login "
       "by logging out (auth failed, 3 attempts in 14 secs): user=<alice>, method=PLAIN, "
       "rip=192.0.2.2, lip=192.0.2.1, session=<c3rnkXBjrKvAAAIC>\n",
       "192.0.2.2", 1798184703},
      {"nginx-auth",
       "2026/12/25 07:42:05 [error] 31939#31939: *2 user \"alice\": password mismatch, client: "
       "192.0.2.2, server: s, request: \"GET / HTTP/1.1\", host: \"h\"\n"
       "2026/12/25 07:42:06 [error] 31939#31939: *3 user \"alice\": password mismatch, client: "
       "192.0.2.2, server: s, request: \"GET / HTTP/1.1\", host: \"h\"\n"
       "2026/12/25 07:42:07 [error] 31939#31939: *4 user \"bob\" was not found in \"/f\", "
       "client: 192.0.2.2, server: s, request: \"GET / HTTP/1.1\", host: \"h\"\n",
       "192.0.2.2", 1798184527},
  };
  for (const one& c : cases) {
    TempDir dir;
    write_file(dir.file("x.log"), c.log);
    write_file(dir.file("thornwall.toml"),
               "fail_limit = 3\nstate_dir = \"" + dir.file("state") + "\"\nban_list = \"" +
                   dir.file("db") + "\"\n[[watch]]\nservice = \"" + c.service + "\"\nfile = \"" +
                   dir.file("x.log") + "\"\n");
    // The nginx stamps name no zone, so TZ fixes one: in UTC 07:42:07 is 1798184527, while a zone
    // one hour ahead would give 3600 less.
    const auto r = run_program(
        THORNWALLD, {"--scan", dir.file("x.log"), "--config", dir.file("thornwall.toml"), "--json"},
        {"TZ=UTC"});
    ASSERT_EQ(r.code, 0) << c.service << ": " << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    // Must hold before the first element is read below, since indexing an empty array would be
    // undefined.
    ASSERT_EQ(doc["bans"].size(), 1u) << c.service << ": " << doc.dump();
    EXPECT_EQ(doc["bans"][0]["address"], c.banned) << c.service;
    EXPECT_EQ(doc["bans"][0]["time"], c.time) << c.service;
  }
}

}  // namespace
