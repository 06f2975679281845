// thornwalld of one fleet sharing bans through a redis-server of the test's own: a ban made on one
// host holds on the others with its origin and length, never comes back to the first, and meets
// the others' whitelists; lifts travel only when asked to; the store or a host being away loses
// nothing; what a peer writes straight into the store is checked like any other input; a release
// applies what a held origin still has in force; a damaged position costs a catch-up, not the
// daemon; and a second host of one name shares nothing.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <chrono>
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
#include "support/fake_sudo.hpp"
#include "support/run_program.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using thornwall_tests::daemon_process;
using thornwall_tests::FakeSudo;
using thornwall_tests::redis_peek;
using thornwall_tests::redis_server;
using thornwall_tests::TempDir;

struct host {
  std::string name;
  TempDir dir;
  std::string log_file = dir.file("sshd.log");
  std::string config = dir.file("thornwall.toml");
  std::unique_ptr<daemon_process> daemon;

  // redis: the address of Redis, or a whole "sentinels = ..." line; share_keys: more lines of
  // the [share] table.
  void start(const std::string& redis, const std::string& whitelist,
             const std::string& share_keys = "") {
    std::ofstream(config) << "fail_limit = 3\nban_list = \"" << dir.file("thornwall.db")
                          << "\"\nstate_dir = \"" << dir.file("state") << "\"\ncontrol_socket = \""
                          << dir.file("control.sock") << "\"\nwhitelist = [" << whitelist << "]\n"
                          << "[[watch]]\nservice = \"sshd\"\nfile = \"" << log_file << "\"\n"
                          << "[share]\n"
                          << (redis.rfind("sentinels", 0) == 0 ? redis : "redis = \"" + redis + "\"")
                          << "\nhost_name = \"" << name << "\"\n" << share_keys;
    std::ofstream(log_file, std::ios::app);
    // One log over the host's runs: a ban applied twice across a restart shows there.
    daemon = std::make_unique<daemon_process>(THORNWALLD, std::vector<std::string>{"--config", config},
                                              dir.file("daemon.log"));
    EXPECT_TRUE(daemon->wait_for("running with", runs + 1)) << daemon->log();
    ++runs;
  }
  void stop() {
    EXPECT_EQ(daemon->stop(), 0) << daemon->log();
  }
  void fail(const std::string& address) {
    std::ofstream(log_file, std::ios::app)
        << "Failed password for root from " << address << " port 40000 ssh2\r\n";
  }
  void ban_by_counting(const std::string& address) {
    for (int i = 0; i < 3; ++i) fail(address);
  }
  thornwall_tests::program_result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", dir.file("control.sock")});
    return thornwall_tests::run_program(THORNWALLCTL, args);
  }
  // The bans thornwallctl list --json shows, by address.
  std::map<std::string, nlohmann::json> bans() {
    std::map<std::string, nlohmann::json> out;
    const auto doc = nlohmann::json::parse(ctl({"--json", "list"}).out, nullptr, false);
    if (!doc.is_object() || !doc.contains("bans")) return out;
    for (const auto& b : doc["bans"]) out[b["address"].get<std::string>()] = b;
    return out;
  }
  nlohmann::json status() {
    const auto doc = nlohmann::json::parse(ctl({"--json", "status"}).out, nullptr, false);
    return doc.is_object() && doc.contains("status") ? doc["status"] : nlohmann::json();
  }
  // True once the log shows the hour's ban of address that origin shared. One that waited in a
  // spool or for a failover arrives with a few seconds gone, which may read as 59 minutes.
  bool received(const std::string& address, const std::string& origin,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const std::string line = "ban of " + address + " for ";
    if (!daemon->wait_for(line, 1, timeout)) return false;
    const std::string text = daemon->log();
    const std::size_t at = text.find(line) + line.size();
    const std::string rest = text.substr(at, text.find('\n', at) - at);
    return rest == "60 min shared by " + origin || rest == "59 min shared by " + origin;
  }
  int runs = 0;
};

// The bans a peer writes straight into the stream, field by field.
void add_entry(redis_peek& peek, const std::vector<std::string>& fields) {
  std::vector<std::string> args{"XADD", "thornwall:bans", "*"};
  args.insert(args.end(), fields.begin(), fields.end());
  peek.command(args);
}

// The fleet's Redis on a unix socket of the test's own, and ufw standing in through sudo.
class Fleet : public testing::Test {
 protected:
  void SetUp() override {
    if (thornwall_tests::redis_server_program().empty()) GTEST_SKIP() << "redis-server is not installed";
    std::string why;
    ASSERT_TRUE(redis.start(&why)) << why;
  }
  FakeSudo sudo;
  redis_server redis;
};

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(Fleet, ABanOnOneHostHoldsOnTheOtherAndNeverComesBack) {
  host a{"web1"}, b{"web2"};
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

TEST_F(Fleet, ABanTravelsWithItsOriginAndLengthAndOnlyAnUnbanEverywhereLiftsItOnEveryHost) {
  host a{"web1"}, b{"web2"}, c{"web3"};
  for (host* h : {&a, &b, &c}) h->start(redis.address(), "");

  a.ban_by_counting("203.0.113.7");
  ASSERT_TRUE(b.daemon->wait_for("ban of 203.0.113.7 for 60 min shared by web1")) << b.daemon->log();
  ASSERT_TRUE(c.daemon->wait_for("ban of 203.0.113.7 for 60 min shared by web1")) << c.daemon->log();
  for (host* h : {&a, &b, &c}) {
    const auto bans = h->bans();
    ASSERT_EQ(bans.count("203.0.113.7"), 1u) << h->name;
    EXPECT_EQ(bans.at("203.0.113.7")["origin"], "web1") << h->name;
    const auto length = bans.at("203.0.113.7")["lifts_at"].get<long long>() -
                        bans.at("203.0.113.7")["banned_at"].get<long long>();
    EXPECT_GE(length, 3600 - 60) << h->name;
    EXPECT_LE(length, 3600 + 60) << h->name;
  }
  EXPECT_THAT(b.ctl({"list"}).out, HasSubstr("ORIGIN"));

  // A plain unban is this host's alone.
  auto done = b.ctl({"unban", "203.0.113.7"});
  ASSERT_EQ(done.code, 0) << done.err;
  ASSERT_TRUE(b.daemon->wait_for("lifted 203.0.113.7")) << b.daemon->log();
  EXPECT_EQ(a.bans().count("203.0.113.7"), 1u);
  EXPECT_EQ(c.bans().count("203.0.113.7"), 1u);

  // --everywhere lifts it on every host that still has it, and comes back to none.
  done = c.ctl({"unban", "--everywhere", "203.0.113.7"});
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "unbanned 203.0.113.7 here and on every host\n");
  ASSERT_TRUE(a.daemon->wait_for("lift of 203.0.113.7 everywhere, asked on web3")) << a.daemon->log();
  ASSERT_TRUE(a.daemon->wait_for("lifted 203.0.113.7")) << a.daemon->log();
  ASSERT_TRUE(c.daemon->wait_for("lifted 203.0.113.7")) << c.daemon->log();
  EXPECT_TRUE(eventually([&] { return b.status()["share_received"] == 2; })) << b.daemon->log();
  EXPECT_EQ(b.status()["share_applied"], 1) << "b had lifted it already";
  for (host* h : {&a, &b, &c}) EXPECT_EQ(h->bans().count("203.0.113.7"), 0u) << h->name;
  EXPECT_THAT(c.daemon->log(), Not(HasSubstr("asked on web3")));
  EXPECT_THAT(a.daemon->log(), Not(HasSubstr("shared by web1")));

  // An admin's ban travels too, as the admin's.
  ASSERT_EQ(b.ctl({"ban", "192.0.2.44"}).code, 0);
  ASSERT_TRUE(a.daemon->wait_for("ban of 192.0.2.44 for 60 min shared by web2")) << a.daemon->log();
  EXPECT_EQ(a.bans().at("192.0.2.44")["origin"], "web2");

  const auto st = a.status();
  EXPECT_EQ(st["share_connected"], true);
  EXPECT_EQ(st["share_master"], redis.address());
  EXPECT_GT(st["share_connected_since"].get<long long>(), 0);
}

TEST_F(Fleet, NothingIsLostWhileTheStoreOrAHostIsAway) {
  host a{"web1"}, b{"web2"};
  a.start(redis.address(), "");
  b.start(redis.address(), "");

  // The store away: banning here goes on, and what it made meanwhile travels once it is back,
  // even across a restart of the host that made it.
  redis.stop();
  ASSERT_TRUE(eventually([&] { return a.status()["share_connected"] == false; }));
  a.ban_by_counting("198.51.100.9");
  ASSERT_TRUE(a.daemon->wait_for("banned 198.51.100.9")) << a.daemon->log();
  a.ban_by_counting("198.51.100.10");
  ASSERT_TRUE(a.daemon->wait_for("banned 198.51.100.10")) << a.daemon->log();
  EXPECT_TRUE(eventually([&] { return a.status()["share_spooled"] == 2; })) << a.status().dump();
  a.stop();
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
  a.start(redis.address(), "");
  EXPECT_TRUE(b.received("198.51.100.9", "web1")) << b.daemon->log();
  EXPECT_TRUE(b.received("198.51.100.10", "web1")) << b.daemon->log();
  EXPECT_TRUE(eventually([&] { return a.status()["share_spooled"] == 0; }));

  // A receiving host away: at its start it applies what it missed, once.
  b.stop();
  for (const char* address : {"192.0.2.1", "192.0.2.2", "2001:db8::3"}) {
    a.ban_by_counting(address);
    ASSERT_TRUE(a.daemon->wait_for(std::string("banned ") + address)) << a.daemon->log();
  }
  b.start(redis.address(), "");
  for (const char* address : {"192.0.2.1", "192.0.2.2", "2001:db8::3"}) {
    EXPECT_TRUE(b.received(address, "web1")) << b.daemon->log();
  }
  b.stop();
  b.start(redis.address(), "");
  ASSERT_EQ(b.bans().size(), 5u);
  for (const char* address : {"198.51.100.9", "192.0.2.1", "192.0.2.2", "2001:db8::3"}) {
    EXPECT_EQ(thornwall_tests::occurrences(b.daemon->log(), std::string("ban of ") + address + " "), 1)
        << address << "\n" << b.daemon->log();
  }
}

TEST_F(Fleet, WhatAPeerWritesIntoTheStoreIsCheckedAndAFloodingOriginIsHeldUntilReleased) {
  host b{"web2"};
  b.start(redis.address(), "", "max_received_per_minute = 5\n");
  // A new host reads the stream from where it stood when it caught up; what is planted must come
  // after that, as a peer's bans written before it are in the set of bans in force instead.
  ASSERT_TRUE(b.daemon->wait_for("caught up with 0 bans in force")) << b.daemon->log();
  redis_peek peek(redis);
  const std::string planted = b.dir.file("planted");
  const std::vector<std::vector<std::string>> hostile = {
      {"address", "not-an-address", "seconds", "60", "origin", "web1", "reason", "x"},
      {"address", "$(touch " + planted + ")", "seconds", "60", "origin", "web1", "reason", "x"},
      {"address", "192.0.2.8; touch " + planted, "seconds", "60", "origin", "web1", "reason", "x"},
      {"address", "192.0.2.9", "seconds", "-1", "origin", "web1", "reason", "x"},
      {"address", "192.0.2.9", "seconds", "99999999999", "origin", "web1", "reason", "x"},
      {"address", "192.0.2.9", "seconds", "60", "origin", "", "reason", "x"},
      {"address", "192.0.2.9", "seconds", "60", "origin", "web1", "reason", std::string(1 << 20, 'A')},
      {"address", "192.0.2.9", "seconds", "60", "origin", std::string(4096, 'w'), "reason", "x"},
      // Wider than a ban may be, or no host's: a peer must not shut out a network.
      {"address", "0.0.0.0/0", "seconds", "60", "origin", "web1", "reason", "x"},
      {"address", "2001:db8::/16", "seconds", "60", "origin", "web1", "reason", "x"},
      {"address", "0.0.0.0", "seconds", "60", "origin", "web1", "reason", "x"},
      {"address", "224.0.0.1", "seconds", "60", "origin", "web1", "reason", "x"},
      {"address", "0.0.0.0/0", "seconds", "0", "origin", "web1", "reason", "x", "lift", "1"},
      {"address", "`reboot`", "seconds", "0", "origin", "web1", "reason", "x", "lift", "1"},
  };
  for (const auto& fields : hostile) add_entry(peek, fields);
  // A sound ban whose reason holds shell text is a ban like any other: the text goes nowhere.
  add_entry(peek, {"address", "192.0.2.10", "seconds", "600", "origin", "web1", "reason",
                   "sshd `touch " + planted + "`\nbanned 10.0.0.1"});
  ASSERT_TRUE(b.daemon->wait_for("ban of 192.0.2.10 for 10 min shared by web1")) << b.daemon->log();
  EXPECT_TRUE(eventually([&] { return b.status()["share_skipped"] == hostile.size(); }))
      << b.status().dump();
  EXPECT_EQ(b.bans().size(), 1u);
  EXPECT_THAT(b.daemon->log(), Not(HasSubstr("banned 10.0.0.1")));
  struct stat st;
  EXPECT_NE(::stat(planted.c_str(), &st), 0);

  // A flood from one origin: five are applied, the rest held until an admin lets it go; the
  // others' bans go on meanwhile, and the daemon answers throughout.
  for (int i = 1; i <= 20; ++i) {
    add_entry(peek, {"address", "198.51.100." + std::to_string(i), "seconds", "600", "origin",
                     "evil", "reason", "flood"});
  }
  ASSERT_TRUE(b.daemon->wait_for("holding the bans of evil")) << b.daemon->log();
  add_entry(peek, {"address", "192.0.2.11", "seconds", "600", "origin", "web1", "reason", "x"});
  ASSERT_TRUE(b.daemon->wait_for("ban of 192.0.2.11 for 10 min shared by web1")) << b.daemon->log();
  auto status = b.status();
  EXPECT_EQ(status["share_held"], 15) << status.dump();
  EXPECT_EQ(status["share_held_origins"], nlohmann::json::array({"evil"})) << status.dump();
  EXPECT_THAT(b.ctl({"status"}).out, HasSubstr("evil (thornwallctl fleet release HOST)"));
  EXPECT_EQ(b.bans().size(), 7u);

  // Held across a restart too, until released.
  b.stop();
  b.start(redis.address(), "", "max_received_per_minute = 5\n");
  add_entry(peek, {"address", "198.51.100.30", "seconds", "600", "origin", "evil", "reason", "x"});
  add_entry(peek, {"address", "192.0.2.12", "seconds", "600", "origin", "web1", "reason", "x"});
  ASSERT_TRUE(b.daemon->wait_for("ban of 192.0.2.12 for 10 min shared by web1")) << b.daemon->log();
  EXPECT_EQ(b.bans().count("198.51.100.30"), 0u);
  auto released = b.ctl({"fleet", "release", "evil"});
  EXPECT_EQ(released.code, 0) << released.err;
  EXPECT_EQ(b.ctl({"fleet", "release", "evil"}).code, 1) << "no longer held";
  add_entry(peek, {"address", "198.51.100.31", "seconds", "600", "origin", "evil", "reason", "x"});
  EXPECT_TRUE(b.daemon->wait_for("ban of 198.51.100.31 for 10 min shared by evil")) << b.daemon->log();
  EXPECT_EQ(b.status()["share_held_origins"], nlohmann::json::array());
}

TEST_F(Fleet, AReleaseAppliesWhatTheHeldOriginStillHasInForceAndTheLiftsItMadeWhileHeld) {
  host b{"web2"};
  b.start(redis.address(), "", "max_received_per_minute = 2\n");
  ASSERT_TRUE(b.daemon->wait_for("caught up with 0 bans in force")) << b.daemon->log();
  redis_peek peek(redis);
  // As the origin writes them: to the stream, and to (or out of) the bans in force.
  auto made = [&](const std::string& address, bool lift) {
    const std::string member = "evil\n" + address + "\nflood";
    std::vector<std::string> fields{"address", address, "seconds", lift ? "0" : "600",
                                    "origin", "evil", "reason", "flood"};
    if (lift) fields.insert(fields.end(), {"lift", "1"});
    add_entry(peek, fields);
    if (lift) {
      peek.command({"ZREM", "thornwall:in_force", member});
    } else {
      peek.command({"ZADD", "thornwall:in_force", std::to_string(peek.now_ms() + 600000), member});
    }
  };
  for (int i = 1; i <= 5; ++i) made("198.51.100." + std::to_string(i), false);
  ASSERT_TRUE(b.daemon->wait_for("holding the bans of evil")) << b.daemon->log();
  made("198.51.100.1", true);  // lifts one it had banned before it was held
  EXPECT_TRUE(eventually([&] { return b.status()["share_held"] == 4; })) << b.status().dump();
  EXPECT_EQ(b.bans().size(), 2u);

  const auto released = b.ctl({"fleet", "release", "evil"});
  EXPECT_EQ(released.code, 0) << released.err;
  ASSERT_TRUE(b.daemon->wait_for("released evil: applied its 1 lifts made while held and its 4 "
                                 "bans in force"))
      << b.daemon->log();
  const auto bans = b.bans();
  EXPECT_EQ(bans.count("198.51.100.1"), 0u) << "lifted while held";
  for (int i = 2; i <= 5; ++i) {
    EXPECT_EQ(bans.count("198.51.100." + std::to_string(i)), 1u) << i << "\n" << b.daemon->log();
  }
}

TEST_F(Fleet, ADamagedPositionIsSaidAndTheHostCatchesUpAndRunsOn) {
  host a{"web1"}, b{"web2"};
  a.start(redis.address(), "");
  a.ban_by_counting("192.0.2.50");
  ASSERT_TRUE(a.daemon->wait_for("banned 192.0.2.50")) << a.daemon->log();
  ::mkdir(b.dir.file("state").c_str(), 0700);
  std::ofstream(b.dir.file("state/share.last_id")) << "\x01garbage, not a stream id\n";
  b.start(redis.address(), "");
  EXPECT_TRUE(b.daemon->wait_for("share.last_id holds no stream id")) << b.daemon->log();
  EXPECT_TRUE(b.received("192.0.2.50", "web1")) << b.daemon->log();
  // Banning here goes on, and is shared.
  b.ban_by_counting("198.51.100.50");
  ASSERT_TRUE(b.daemon->wait_for("banned 198.51.100.50")) << b.daemon->log();
  EXPECT_TRUE(a.received("198.51.100.50", "web2")) << a.daemon->log();
}

TEST_F(Fleet, ASecondHostOfTheSameNameIsRefusedWithAClearErrorAndSharesNothing) {
  host a{"web1"}, twin{"web1"}, c{"web3"};
  a.start(redis.address(), "");
  twin.start(redis.address(), "");
  EXPECT_TRUE(twin.daemon->wait_for("host_name \"web1\" is in use by another host")) << twin.daemon->log();
  c.start(redis.address(), "");
  c.ban_by_counting("192.0.2.60");
  EXPECT_TRUE(a.received("192.0.2.60", "web3")) << a.daemon->log();
  twin.ban_by_counting("192.0.2.61");
  ASSERT_TRUE(twin.daemon->wait_for("banned 192.0.2.61")) << twin.daemon->log();
  EXPECT_EQ(twin.bans().count("192.0.2.60"), 0u);
  EXPECT_EQ(twin.status()["share_connected"], false);
  // Once the name is free the twin shares again, what it held back included.
  a.stop();
  EXPECT_TRUE(c.received("192.0.2.61", "web1", std::chrono::seconds(40))) << twin.daemon->log();
}

TEST(FleetSentinel, TheHostsFollowASentinelFailoverAndLoseNothingTheNewMasterHolds) {
  if (thornwall_tests::redis_server_program().empty() ||
      thornwall_tests::redis_sentinel_program().empty()) {
    GTEST_SKIP() << "redis-server or redis-sentinel is not installed";
  }
  FakeSudo sudo;
  redis_server master(true);
  std::string why;
  ASSERT_TRUE(master.start(&why)) << why;
  redis_server replica(true, "replicaof 127.0.0.1 " + std::to_string(master.port()) + "\n");
  ASSERT_TRUE(replica.start(&why)) << why;
  const std::string monitored = "sentinel monitor fleet 127.0.0.1 " + std::to_string(master.port()) +
                                " 1\nsentinel down-after-milliseconds fleet 500\n"
                                "sentinel failover-timeout fleet 2000\n";
  redis_server sentinel(true, monitored, true);
  ASSERT_TRUE(sentinel.start(&why)) << why;
  redis_peek on_replica(replica);
  ASSERT_TRUE(eventually([&] {
    return on_replica.command({"INFO", "replication"}).find("master_link_status:up") !=
           std::string::npos;
  }));
  // The sentinel must know the replica before the master goes, or it has none to promote.
  redis_peek on_sentinel(sentinel);
  ASSERT_TRUE(eventually([&] {
    return on_sentinel.command({"SENTINEL", "REPLICAS", "fleet"}).find(std::to_string(replica.port())) !=
           std::string::npos;
  }));

  const std::string sentinels =
      "sentinels = [\"" + sentinel.address() + "\"]\nsentinel_master = \"fleet\"";
  host a{"web1"}, b{"web2"};
  a.start(sentinels, "");
  b.start(sentinels, "");
  a.ban_by_counting("203.0.113.7");
  ASSERT_TRUE(b.daemon->wait_for("ban of 203.0.113.7 for 60 min shared by web1")) << b.daemon->log();
  EXPECT_EQ(a.status()["share_master"], master.address());
  ASSERT_TRUE(eventually([&] {
    return on_replica.command({"ZCARD", "thornwall:in_force"}) == "1";
  }));

  master.stop();
  a.ban_by_counting("203.0.113.8");  // made while the fleet has no master
  ASSERT_TRUE(a.daemon->wait_for("banned 203.0.113.8")) << a.daemon->log();
  EXPECT_TRUE(b.received("203.0.113.8", "web1", std::chrono::seconds(30))) << b.daemon->log();
  EXPECT_TRUE(eventually([&] { return a.status()["share_master"] == replica.address(); }))
      << a.status().dump();
  EXPECT_TRUE(eventually([&] { return b.status()["share_master"] == replica.address(); }))
      << b.status().dump();

  // A host that starts after the failover catches up on the new master, and b, restarted,
  // applies nothing twice.
  host c{"web3"};
  c.start(sentinels, "");
  EXPECT_TRUE(eventually([&] { return c.bans().size() == 2; })) << c.daemon->log();
  b.stop();
  b.start(sentinels, "");
  a.ban_by_counting("203.0.113.9");
  ASSERT_TRUE(b.daemon->wait_for("ban of 203.0.113.9 for 60 min shared by web1")) << b.daemon->log();
  for (const char* address : {"203.0.113.7", "203.0.113.8"}) {
    EXPECT_EQ(thornwall_tests::occurrences(b.daemon->log(), std::string("ban of ") + address + " "), 1)
        << address << "\n" << b.daemon->log();
  }
}

TEST(FleetCheck, APasswordFileOthersMayReadIsRefusedByCheck) {
  TempDir dir;
  const std::string secret = dir.file("redis.secret");
  std::ofstream(secret) << "hunter2\n";
  const std::string config = dir.file("thornwall.toml");
  std::ofstream(config) << "state_dir = \"" << dir.file("state") << "\"\n"
                        << "[[watch]]\nservice = \"sshd\"\nfile = \"" << dir.file("sshd.log")
                        << "\"\n[share]\nredis = \"127.0.0.1:6379\"\nuser = \"thornwall\"\n"
                        << "password_file = \"" << secret << "\"\n";
  std::ofstream(dir.file("sshd.log"));
  for (const auto& [mode, ok] : {std::pair{0600, true}, std::pair{0640, false}, std::pair{0604, false}}) {
    ::chmod(secret.c_str(), static_cast<mode_t>(mode));
    const auto r = thornwall_tests::run_program(THORNWALLD, {"--check", "--config", config});
    const std::string said = r.out + r.err;
    if (ok) {
      EXPECT_THAT(said, Not(HasSubstr(secret + ": "))) << said;
    } else {
      EXPECT_NE(r.code, 0) << std::oct << mode << ": " << said;
      EXPECT_THAT(said, HasSubstr(secret)) << said;
    }
    EXPECT_THAT(said, Not(HasSubstr("hunter2")));
  }
}

}  // namespace
