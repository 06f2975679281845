// ufw_route without a firewall: a stand-in sudo logs each argument vector it is given and answers
// with what ufw 0.36 printed for that command in a test namespace (the first line of each reply
// below), so the commands, the fallback to prepend and the judgement are tested here; the e2e
// case forward_cases.sh proves the rules against the real ufw.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "sinks/firewalls.hpp"
#include "support/fake_sudo.hpp"

namespace {

using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

TEST(UfwRoute, RunsTheRouteCommandsAndJudgesUfwsAnswers) {
  struct {
    const char* what;
    bool deny;
    const char* address;
    bool again;
    const char* insert_says;  // ufw's answer to the first command
    const char* runs;         // every argument vector, one a line; "" when nothing may run
    bool ok;
  } cases[] = {
      {"insert", true, "198.51.100.0/24", false, "Rule inserted\n",
       "-n ufw route insert 1 deny from 198.51.100.0/24\n", true},
      {"the first route rule: prepend", true, "192.0.2.2", false, "ERROR: Invalid position '1'\n",
       "-n ufw route insert 1 deny from 192.0.2.2\n-n ufw route prepend deny from 192.0.2.2\n", true},
      {"IPv6 behind IPv4 rules: prepend", true, "2001:DB8::6", false, "ERROR: Invalid position '1'\n",
       "-n ufw route insert 1 deny from 2001:db8::6\n-n ufw route prepend deny from 2001:db8::6\n", true},
      {"there already, after a crash", true, "192.0.2.2", true, "Skipping inserting existing rule\n",
       "-n ufw route insert 1 deny from 192.0.2.2\n", true},
      {"there already, someone else's", true, "192.0.2.2", false, "Skipping inserting existing rule\n",
       "-n ufw route insert 1 deny from 192.0.2.2\n", false},
      {"sudo refuses", true, "192.0.2.2", false, "sudo: a password is required\n",
       "-n ufw route insert 1 deny from 192.0.2.2\n", false},
      {"delete", false, "192.0.2.2", false, "Rule deleted\n", "-n ufw route delete deny from 192.0.2.2\n", true},
      {"delete of a rule gone", false, "2001:db8::6", false, "Could not delete non-existent rule (v6)\n",
       "-n ufw route delete deny from 2001:db8::6\n", true},
      {"IPv4-mapped: IPv4", false, "::ffff:192.0.2.9", false, "Rule deleted\n",
       "-n ufw route delete deny from 192.0.2.9\n", true},
      {"not an address", true, "1.2.3.4 to any port 22", false, "", "", false},
      {"an option", false, "--force", false, "", "", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("first"), c.insert_says);
    write_file(dir.file("later"), "Rule added\n");
    // The first command gets the case's answer, any later one prepend's.
    write_file(dir.file("sudo"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + dir.file("args") + "'\nif [ -e '" +
                                     dir.file("asked") + "' ]; then cat '" + dir.file("later") + "'; else : >'" +
                                     dir.file("asked") + "'; cat '" + dir.file("first") + "'; fi\n");
    ASSERT_EQ(chmod(dir.file("sudo").c_str(), 0755), 0);
    const quorvan::sinks::outcome o = quorvan::sinks::ufw_route(c.deny, c.address, c.again, dir.file("sudo"));
    EXPECT_EQ(o.ok, c.ok) << c.what << ": " << o.cause;
    const std::string ran = thornwall_tests::file_exists(dir.file("args")) ? read_file(dir.file("args")) : "";
    EXPECT_EQ(ran, c.runs) << c.what;
    const std::string said(c.insert_says, std::string(c.insert_says).find('\n') == std::string::npos ? 0 : std::string(c.insert_says).size() - 1);
    if (!o.ok && *c.runs) EXPECT_NE(o.cause.find(said), std::string::npos) << c.what << ": " << o.cause;
  }
}

}  // namespace
