// Two thornwalld of one fleet sharing bans through a redis-server of the test's own: a ban made on
// one host holds on the other, never comes back to the first, and meets the other's whitelist.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../share/redis_server.hpp"
#include "daemon_process.hpp"
#include "support/fake_sudo.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using thornwall_tests::daemon_process;
using thornwall_tests::FakeSudo;
using thornwall_tests::redis_server;
using thornwall_tests::TempDir;

struct host {
  std::string name;
  TempDir dir;
  std::string log_file = dir.file("sshd.log");
  std::unique_ptr<daemon_process> daemon;

  void start(const std::string& redis, const std::string& whitelist) {
    const std::string config = dir.file("thornwall.toml");
    std::ofstream(config) << "fail_limit = 3\nban_list = \"" << dir.file("thornwall.db")
                          << "\"\nstate_dir = \"" << dir.file("state") << "\"\ncontrol_socket = \""
                          << dir.file("control.sock") << "\"\nwhitelist = [" << whitelist << "]\n"
                          << "[[watch]]\nservice = \"sshd\"\nfile = \"" << log_file << "\"\n"
                          << "[share]\nredis = \"" << redis << "\"\nhost_name = \"" << name
                          << "\"\n";
    std::ofstream(log_file, std::ios::app);
    daemon = std::make_unique<daemon_process>(THORNWALLD, std::vector<std::string>{"--config", config},
                                              dir.file("daemon.log"));
    EXPECT_TRUE(daemon->wait_for("running with")) << daemon->log();
  }
  void fail(const std::string& address) {
    std::ofstream(log_file, std::ios::app)
        << "Failed password for root from " << address << " port 40000 ssh2\r\n";
  }
};

TEST(Fleet, ABanOnOneHostHoldsOnTheOtherAndNeverComesBack) {
  if (thornwall_tests::redis_server_program().empty()) GTEST_SKIP() << "redis-server is not installed";
  FakeSudo sudo;
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
  host a, b;
  a.name = "web1";
  b.name = "web2";
  a.start(redis.address(), "");
  b.start(redis.address(), "\"198.51.100.0/24\"");
  for (int i = 0; i < 3; ++i) a.fail("203.0.113.7");
  for (int i = 0; i < 3; ++i) a.fail("198.51.100.9");
  ASSERT_TRUE(a.daemon->wait_for("banned 198.51.100.9")) << a.daemon->log();
  EXPECT_TRUE(b.daemon->wait_for("ban of 203.0.113.7 for 60 min shared by web1")) << b.daemon->log();
  EXPECT_TRUE(b.daemon->wait_for("banned 203.0.113.7")) << b.daemon->log();
  // A ban of b's whitelist is not taken; b's own bans go to a, a's never come back to a.
  for (int i = 0; i < 3; ++i) b.fail("192.0.2.99");
  ASSERT_TRUE(a.daemon->wait_for("shared by web2")) << a.daemon->log();
  const auto commands = sudo.commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) {
                            return c.find("deny from 203.0.113.7 to any") != std::string::npos;
                          }),
            2)
      << "one rule on each host";
  EXPECT_THAT(b.daemon->log(), Not(HasSubstr("198.51.100.9")));
  EXPECT_THAT(a.daemon->log(), Not(HasSubstr("shared by web1")));
}

}  // namespace
