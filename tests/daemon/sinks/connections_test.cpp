// drop_connections without a kernel: a stand-in sudo logs the argument vector it is given and
// answers as the case says, so the command, the address checks and the judgement of conntrack's
// answer are tested here; netns_test.sh proves against the real conntrack that it ends a session.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "sinks/connections.hpp"
#include "support/fake_sudo.hpp"

namespace {

using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

TEST(DropConnections, RunsExactlyOneConntrackCommandAndJudgesItsAnswer) {
  struct {
    const char* address;
    const char* runs;  // the stand-in's arguments; "" when nothing may run
    const char* reply;
    int status;
    bool ok;
  } cases[] = {
      {"192.0.2.7", "-n /usr/sbin/conntrack -D -s 192.0.2.7", "conntrack v1.4.7 (conntrack-tools): 2 flow entries have been deleted.", 0, true},
      {"::ffff:192.0.2.7", "-n /usr/sbin/conntrack -D -s 192.0.2.7", "", 0, true},
      {"2001:DB8::1", "-n /usr/sbin/conntrack -D -s 2001:db8::1", "", 0, true},
      {"2001:db8::/64", "-n /usr/sbin/conntrack -D -s 2001:db8::/64", "", 0, true},
      {"::ffff:192.0.2.0/120", "-n /usr/sbin/conntrack -D -s 192.0.2.0/24", "", 0, true},
      {"192.0.2.7/32", "-n /usr/sbin/conntrack -D -s 192.0.2.7", "", 0, true},
      // No connection of that address: conntrack says so and exits 1.
      {"192.0.2.8", "-n /usr/sbin/conntrack -D -s 192.0.2.8", "conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted.", 1, true},
      {"192.0.2.9", "-n /usr/sbin/conntrack -D -s 192.0.2.9", "sudo: a password is required", 1, false},
      {"192.0.2.10", "-n /usr/sbin/conntrack -D -s 192.0.2.10", "conntrack v1.4.7 (conntrack-tools): Operation failed: invalid parameters", 2, false},
      {"1.2.3.4;id", "", "", 0, false},
      {"1.2.3.4 -F", "", "", 0, false},
      {"1.2.3.4/33", "", "", 0, false},
      {"-F", "", "", 0, false},
      {"", "", "", 0, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("reply"), c.reply);
    write_file(dir.file("sudo"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + dir.file("args") + "'\ncat '" + dir.file("reply") +
                                     "'\nexit " + std::to_string(c.status) + "\n");
    ASSERT_EQ(chmod(dir.file("sudo").c_str(), 0755), 0);
    quorvan::sinks::outcome o = quorvan::sinks::drop_connections(c.address, {dir.file("sudo"), "/usr/sbin/conntrack"});
    EXPECT_EQ(o.ok, c.ok) << c.address << ": " << o.cause;
    const std::string ran = thornwall_tests::file_exists(dir.file("args")) ? read_file(dir.file("args")) : "";
    EXPECT_EQ(ran, *c.runs ? std::string(c.runs) + "\n" : "") << c.address;
    if (!c.ok && *c.runs) {
      EXPECT_NE(o.cause.find(c.reply), std::string::npos) << c.address << ": " << o.cause;
    }
  }
  quorvan::sinks::outcome o = quorvan::sinks::drop_connections("192.0.2.7", {"/nonexistent/sudo", "/usr/sbin/conntrack"});
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.cause.find("cannot run /nonexistent/sudo"), std::string::npos) << o.cause;
}

}  // namespace
