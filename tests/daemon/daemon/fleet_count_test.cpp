// thornwalld of one fleet counting failures together through a redis-server of the test's own,
// entries signed with the fleet's key: a spray of one failure on each of five hosts bans on all
// five at once, with one ban entry for the fleet, while four ban nowhere; a host away during the
// spray counts what it missed; entries without the key, with another, added again or altered
// count nothing; and Redis away stops only the fleet's count, never the host's own.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../share/redis_server.hpp"
#include "daemon_process.hpp"
#include "share/sign.hpp"
#include "support/fake_sudo.hpp"
#include "support/run_program.hpp"

namespace {

using testing::HasSubstr;
using thornwall_tests::daemon_process;
using thornwall_tests::FakeSudo;
using thornwall_tests::redis_peek;
using thornwall_tests::redis_server;
using thornwall_tests::TempDir;
using clock_type = std::chrono::steady_clock;

const std::string fleet_key = "the fleet's key, thirty-two byte";

struct host {
  std::string name;
  TempDir dir;
  std::string log_file = dir.file("sshd.log");
  std::string config = dir.file("thornwall.toml");
  std::unique_ptr<daemon_process> daemon;
  int runs = 0;

  void start(const std::string& redis, const std::string& key_file) {
    std::ofstream(config) << "fail_limit = 3\nban_list = \"" << dir.file("thornwall.db")
                          << "\"\nstate_dir = \"" << dir.file("state") << "\"\ncontrol_socket = \""
                          << dir.file("control.sock") << "\"\n"
                          << "[[watch]]\nservice = \"sshd\"\nfile = \"" << log_file << "\"\n"
                          << "[share]\nredis = \"" << redis << "\"\nhost_name = \"" << name
                          << "\"\nkey_file = \"" << key_file << "\"\ncount_failures = true\n"
                          << "fleet_fail_limit = 5\nfleet_window_minutes = 10\n"
                          << "fleet_ban_minutes = 30\n";
    std::ofstream(log_file, std::ios::app);
    daemon = std::make_unique<daemon_process>(THORNWALLD, std::vector<std::string>{"--config", config},
                                              dir.file("daemon.log"));
    ASSERT_TRUE(daemon->wait_for("running with", runs + 1)) << daemon->log();
    ++runs;
  }
  void stop() { EXPECT_EQ(daemon->stop(), 0) << daemon->log(); }
  void fail(const std::string& address) {
    std::ofstream(log_file, std::ios::app)
        << "Failed password for root from " << address << " port 40000 ssh2\r\n";
  }
  bool banned(const std::string& address) const {
    return daemon->log().find("banned " + address + " ") != std::string::npos ||
           daemon->log().find("banned " + address + "\n") != std::string::npos;
  }
  std::map<std::string, nlohmann::json> bans() {
    std::map<std::string, nlohmann::json> out;
    const auto r = thornwall_tests::run_program(
        THORNWALLCTL, {"--socket", dir.file("control.sock"), "--json", "list"});
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_object() || !doc.contains("bans")) return out;
    for (const auto& b : doc["bans"]) out[b["address"].get<std::string>()] = b;
    return out;
  }
  nlohmann::json status() {
    const auto r = thornwall_tests::run_program(
        THORNWALLCTL, {"--socket", dir.file("control.sock"), "--json", "status"});
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    return doc.is_object() && doc.contains("status") ? doc["status"] : nlohmann::json();
  }
};

bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = clock_type::now() + bound;
  while (!done()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FleetCount : public testing::Test {
 protected:
  void SetUp() override {
    if (thornwall_tests::redis_server_program().empty()) GTEST_SKIP() << "redis-server is not installed";
    std::string why;
    ASSERT_TRUE(redis.start(&why)) << why;
    key_file = keys.file("fleet.key");
    thornwall_tests::write_file(key_file, fleet_key + "\n");
    ::chmod(key_file.c_str(), 0600);
    for (const char* n : {"web1", "web2", "web3", "web4", "web5"}) {
      hosts.push_back(std::make_unique<host>());
      hosts.back()->name = n;
    }
    for (auto& h : hosts) {
      h->start(redis.address(), key_file);
      if (HasFatalFailure()) return;
    }
    for (auto& h : hosts) ASSERT_TRUE(h->daemon->wait_for("caught up with")) << h->daemon->log();
  }
  bool banned_everywhere(const std::string& address) {
    for (auto& h : hosts) {
      if (!h->banned(address)) return false;
    }
    return true;
  }
  bool banned_nowhere(const std::string& address) {
    for (auto& h : hosts) {
      if (h->banned(address)) return false;
    }
    return true;
  }
  // One failure of address on each host from first to last (indexes into hosts).
  void spray(const std::string& address, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) hosts[i]->fail(address);
  }
  // A marker behind what went before: sprayed on all five, it is banned everywhere only once
  // every host has read the stream up to it.
  void settle(const std::string& marker) {
    spray(marker, 0, 4);
    ASSERT_TRUE(eventually([&] { return banned_everywhere(marker); })) << hosts[0]->daemon->log();
  }
  std::size_t ban_entries(redis_peek& peek, const std::string& address) {
    const std::string all = peek.command(
        {"EVAL",
         "local n = 0 for _, e in ipairs(redis.call('XRANGE', KEYS[1], '-', '+')) do "
         "for i = 1, #e[2], 2 do if e[2][i] == 'address' and e[2][i+1] == ARGV[1] then n = n + 1 "
         "end end end return n",
         "1", "thornwall:bans", address});
    return std::stoul(all);
  }
  FakeSudo sudo;
  TempDir keys;
  std::string key_file;
  redis_server redis;
  std::vector<std::unique_ptr<host>> hosts;
};

TEST_F(FleetCount, OneFailureOnEachOfFiveHostsBansOnAllFiveAtOnceAndFourBanNowhere) {
  spray("203.0.113.50", 0, 3);
  settle("203.0.113.99");
  EXPECT_TRUE(banned_nowhere("203.0.113.50"));

  const auto last = clock_type::now();
  hosts[4]->fail("203.0.113.50");
  ASSERT_TRUE(eventually([&] { return banned_everywhere("203.0.113.50"); }));
  const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - last);
  // Read through five log files a millisecond apart: the bound holds with room on a busy host.
  EXPECT_LE(lag.count(), 100) << "last failure to banned on all five";
  std::printf("fleet ban on five hosts %lld ms after the last failure\n",
              static_cast<long long>(lag.count()));

  redis_peek peek(redis);
  EXPECT_EQ(ban_entries(peek, "203.0.113.50"), 1u) << "one ban entry for the fleet";
  for (auto& h : hosts) {
    const auto bans = h->bans();
    ASSERT_EQ(bans.count("203.0.113.50"), 1u) << h->name;
    EXPECT_EQ(thornwall_tests::occurrences(h->daemon->log(), "banned 203.0.113.50"), 1) << h->name;
  }
  // The host's own limit is untouched: three on one host ban there (and, shared, everywhere).
  for (int i = 0; i < 3; ++i) hosts[2]->fail("198.51.100.7");
  EXPECT_TRUE(eventually([&] { return hosts[2]->banned("198.51.100.7"); }));
  // What went to Redis names no user and holds no line.
  EXPECT_THAT(peek.command({"EVAL", "return cjson.encode(redis.call('XRANGE', KEYS[1], '-', '+'))",
                            "1", "thornwall:failures"}),
              testing::Not(HasSubstr("root")));
}

TEST_F(FleetCount, AHostAwayDuringTheSprayCountsWhatItMissedWhenBack) {
  // Three counted before it goes: kept in its journal with its position, never counted twice.
  spray("203.0.113.61", 0, 2);
  settle("203.0.113.96");
  hosts[4]->stop();
  spray("203.0.113.60", 0, 3);
  hosts[3]->fail("203.0.113.61");
  redis_peek peek(redis);
  ASSERT_TRUE(eventually([&] { return peek.command({"XLEN", "thornwall:failures"}) == "13"; }));
  // The others go too, so that no ban but its own count's can reach it.
  for (std::size_t i = 0; i < 4; ++i) hosts[i]->stop();
  EXPECT_TRUE(banned_nowhere("203.0.113.60"));
  hosts[4]->start(redis.address(), key_file);
  hosts[4]->fail("203.0.113.60");
  ASSERT_TRUE(eventually([&] { return hosts[4]->banned("203.0.113.60"); }))
      << hosts[4]->daemon->log();
  // Read in order, the fourth of the other key came before: counted once, it bans nothing.
  EXPECT_FALSE(hosts[4]->banned("203.0.113.61")) << hosts[4]->daemon->log();
}

TEST_F(FleetCount, FailuresForgedWithoutTheKeyWithAnotherAddedAgainOrAlteredCountNothing) {
  redis_peek peek(redis);
  const std::string at = std::to_string(peek.now_ms());
  const std::string when = std::to_string(std::time(nullptr));
  auto fields = [&](const std::string& key, const std::string& address, const std::string& origin) {
    std::vector<std::string> f{"XADD", "thornwall:failures", "*", "key", address, "watch", "sshd",
                               "pattern", "sshd sshd-failed-password", "origin", origin, "when",
                               when, "at", at};
    f.insert(f.end(), {"sig", quorvan::share::sign::signature(
                                  key, "failure",
                                  {address, "sshd", "sshd sshd-failed-password", origin, when, at})});
    return f;
  };
  // A sound one, then the same added again four times: one failure, not five.
  peek.command(fields(fleet_key, "203.0.113.70", "web1"));
  for (int i = 0; i < 4; ++i) peek.command(fields(fleet_key, "203.0.113.70", "web1"));
  for (int i = 0; i < 5; ++i) {
    peek.command({"XADD", "thornwall:failures", "*", "key", "203.0.113.71", "watch", "sshd",
                  "pattern", "p", "origin", "web" + std::to_string(i), "when", when});
    peek.command(fields("not the fleet's key, at 32 bytes", "203.0.113.72", "web" + std::to_string(i)));
    auto altered = fields(fleet_key, "203.0.113.73", "web" + std::to_string(i));
    altered[4] = "203.0.113.74";
    peek.command(altered);
  }
  settle("203.0.113.98");
  for (const char* forged : {"203.0.113.70", "203.0.113.71", "203.0.113.72", "203.0.113.74"}) {
    EXPECT_TRUE(banned_nowhere(forged)) << forged;
  }
  EXPECT_EQ(hosts[0]->status()["share_refused"], 19) << hosts[0]->status().dump();
  // A ban planted in the bans stream without the key is refused the same way.
  peek.command({"XADD", "thornwall:bans", "*", "address", "203.0.113.75", "seconds", "600",
                "origin", "web1", "reason", "planted"});
  settle("203.0.113.97");
  EXPECT_TRUE(banned_nowhere("203.0.113.75"));
  EXPECT_EQ(hosts[1]->status()["share_refused"], 20) << hosts[1]->status().dump();
}

TEST_F(FleetCount, RedisAwayDuringASprayStopsOnlyTheFleetsCountWhichResumesAfter) {
  redis.stop();
  // Local counting goes on.
  for (int i = 0; i < 3; ++i) hosts[0]->fail("198.51.100.20");
  ASSERT_TRUE(eventually([&] { return hosts[0]->banned("198.51.100.20"); })) << hosts[0]->daemon->log();
  spray("203.0.113.80", 1, 2);
  ASSERT_TRUE(hosts[2]->daemon->wait_for("failures: sending: lost")) << hosts[2]->daemon->log();
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
  spray("203.0.113.80", 3, 4);
  // Seven: the five kept while Redis was away (web1's three of its own ban among them), sent
  // when it came back, and two since.
  redis_peek peek(redis);
  ASSERT_TRUE(eventually([&] { return peek.command({"XLEN", "thornwall:failures"}) == "7"; }))
      << peek.command({"XLEN", "thornwall:failures"}) << "\n" << hosts[1]->daemon->log();
  EXPECT_TRUE(banned_nowhere("203.0.113.80"));
  hosts[0]->fail("203.0.113.80");
  EXPECT_TRUE(eventually([&] { return banned_everywhere("203.0.113.80"); }))
      << hosts[0]->daemon->log();
}

TEST(FleetCountCheck, CheckWarnsOfTcpWithoutAKeyAndRefusesAKeyOthersMayRead) {
  TempDir dir;
  const std::string key = dir.file("fleet.key");
  std::ofstream(key) << fleet_key << "\n";
  std::ofstream(dir.file("sshd.log"));
  auto check = [&](const std::string& share) {
    const std::string config = dir.file("thornwall.toml");
    std::ofstream(config) << "state_dir = \"" << dir.file("state") << "\"\n"
                          << "[[watch]]\nservice = \"sshd\"\nfile = \"" << dir.file("sshd.log")
                          << "\"\n[share]\n" << share;
    return thornwall_tests::run_program(THORNWALLD, {"--check", "--config", config});
  };
  auto r = check("redis = \"127.0.0.1:6379\"\n");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("warning: "));
  EXPECT_THAT(r.out, HasSubstr("travel over TCP unsigned"));
  r = check("redis = \"/run/redis/redis.sock\"\n");
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr("warning: ")));
  ::chmod(key.c_str(), 0600);
  r = check("redis = \"127.0.0.1:6379\"\nkey_file = \"" + key + "\"\n");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("entries signed with the key in " + key));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("warning: ")));
  r = check("redis = \"/run/redis/redis.sock\"\ncount_failures = true\nfleet_fail_limit = 5\n");
  EXPECT_THAT(r.out, HasSubstr("fleet count: bans after 5 failures across the fleet within 60 min, "
                               "for 60 min\n"));
  ::chmod(key.c_str(), 0644);
  r = check("redis = \"127.0.0.1:6379\"\nkey_file = \"" + key + "\"\n");
  EXPECT_NE(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("share.key_file: " + key + " may be read by its group or others"));
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr(fleet_key)));
}

}  // namespace
