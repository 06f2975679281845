// The sharing client against a real redis-server of the test's own: bans travel between two
// hosts, catch-up, resuming, what a peer may not do, passwords, Redis going away, sentinels, a
// release, a second host of one name; and against a hostile server, whose replies are bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/share/hostile_server.hpp"
#include "daemon/share/redis_server.hpp"
#include "share/share.hpp"

namespace {

using quorvan::share::client;
using quorvan::share::endpoint;
using quorvan::share::options;
using quorvan::share::parse_endpoint;
using quorvan::share::shared_ban;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using thornwall_tests::redis_peek;
using thornwall_tests::redis_server;
using thornwall_tests::redis_server_program;
using thornwall_tests::redis_sentinel_program;

#define NEED_REDIS()                                                                     \
  if (redis_server_program().empty())                                                    \
  GTEST_SKIP() << "skipped: redis-server is not installed (scripts/deps.sh installs it)"

// Polls until done() holds, for at most a generous bound.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

options options_for(const std::string& redis, const std::string& host_name) {
  options o;
  o.redis = *parse_endpoint(redis, true);
  o.host_name = host_name;
  o.origin = "test.toml:1";
  return o;
}

// One host of the fleet: a client, what it received and what it logged.
class host {
 public:
  // "" when started, else why not.
  std::string start(const options& o, const std::string& resume_after = "") {
    return client_.start(
        o,
        [this](const shared_ban& b) {
          std::lock_guard lock(mutex_);
          got_.push_back(b);
          return true;
        },
        [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          log_.push_back(line);
        },
        resume_after).cause();
  }
  client& c() { return client_; }
  std::vector<shared_ban> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::vector<std::string> addresses() {
    std::vector<std::string> out;
    for (const auto& b : got()) out.push_back(b.address);
    return out;
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    return out;
  }
  bool has(const std::string& address) {
    for (const auto& b : got()) {
      if (b.address == address) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<shared_ban> got_;
  std::vector<std::string> log_;
  client client_;  // last: stopped before what its callbacks write to goes
};

// An entry as a peer would write it, field by field.
std::string add_entry(redis_peek& peek, const std::vector<std::string>& fields) {
  std::vector<std::string> args{"XADD", "thornwall:bans", "*"};
  args.insert(args.end(), fields.begin(), fields.end());
  return peek.command(args);
}

// A redis-server of the test's own on a unix socket, started for each case.
class ShareClient : public testing::Test {
 protected:
  void SetUp() override {
    NEED_REDIS();
    std::string why;
    ASSERT_TRUE(redis.start(&why)) << why;
  }
  redis_server redis;
};

TEST_F(ShareClient, ABanOfOneHostReachesTheOtherAndNeverComesBackToItself) {
  host web1, web2;
  ASSERT_EQ(web1.start(options_for(redis.address(), "web1")), "");
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");

  EXPECT_TRUE(web1.c().publish({"2001:db8::7", 600, "", "sshd sshd-failed-password"}));
  ASSERT_TRUE(eventually([&] { return web2.has("2001:db8::7"); })) << web2.log();
  const shared_ban b = web2.got()[0];
  EXPECT_EQ(b.seconds, 600u);
  EXPECT_EQ(b.origin, "web1");
  EXPECT_EQ(b.reason, "sshd sshd-failed-password");

  // web2's ban comes after web1's own in the stream: once it is there, web1 has seen its own.
  EXPECT_TRUE(web2.c().publish({"192.0.2.9", 60, "", "manual"}));
  ASSERT_TRUE(eventually([&] { return web1.has("192.0.2.9"); })) << web1.log();
  EXPECT_THAT(web1.addresses(), ElementsAre("192.0.2.9"));
  EXPECT_THAT(web2.addresses(), ElementsAre("2001:db8::7"));

  // A received ban is never sent on: no host can echo another's bans round the fleet.
  EXPECT_FALSE(web2.c().publish(b));
  EXPECT_FALSE(web2.c().publish({"192.0.2.10", 60, "web3", "not mine"}));
  EXPECT_FALSE(web2.c().publish({"not an address", 60, "", "bad"}));

  ASSERT_TRUE(eventually([&] { return web1.c().figures_now().connected; }));
  const auto f1 = web1.c().figures_now();
  EXPECT_EQ(f1.published, 1u);
  EXPECT_EQ(f1.received, 1u);
  EXPECT_EQ(f1.skipped, 0u);
  EXPECT_EQ(web2.c().figures_now().published, 1u);
  EXPECT_THAT(web1.c().last_id(), Not(IsEmpty()));
}

TEST_F(ShareClient, OneWayHostsOnlySendOrOnlyTake) {
  options sender = options_for(redis.address(), "web1");
  sender.receive = false;
  options taker = options_for(redis.address(), "web2");
  taker.publish = false;
  host web1, web2;
  ASSERT_EQ(web1.start(sender), "");
  ASSERT_EQ(web2.start(taker), "");
  EXPECT_FALSE(web2.c().publish({"192.0.2.8", 60, "", "sshd"}));
  EXPECT_TRUE(web1.c().publish({"192.0.2.9", 60, "", "sshd"}));
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.9"); })) << web2.log();
  EXPECT_THAT(web2.addresses(), ElementsAre("192.0.2.9"));
  EXPECT_TRUE(eventually([&] {
    return web1.c().figures_now().connected && web2.c().figures_now().connected;
  }));
  EXPECT_EQ(redis_peek(redis).command({"XLEN", "thornwall:bans"}), "1");
}

TEST_F(ShareClient, AHostThatStartsCatchesUpWithTheBansStillInForceOnly) {
  {
    host web1;
    ASSERT_EQ(web1.start(options_for(redis.address(), "web1")), "");
    web1.c().publish({"198.51.100.1", 3600, "", "sshd"});
    web1.c().publish({"198.51.100.0/24", 7200, "", "sshd"});
    ASSERT_TRUE(eventually([&] { return web1.c().figures_now().published == 2; }));
  }
  redis_peek peek(redis);
  const long long now = peek.now_ms();
  // Ended a second ago, and ending in a minute; one that is no ban at all.
  peek.command({"ZADD", "thornwall:in_force", std::to_string(now - 1000), "web3\n203.0.113.1\nold"});
  peek.command({"ZADD", "thornwall:in_force", std::to_string(now + 60000), "web3\n203.0.113.2\nnew"});
  peek.command({"ZADD", "thornwall:in_force", std::to_string(now + 60000), "web3 garbage"});
  // The stream has lost them (trimmed): only the in-force set can tell.
  peek.command({"XTRIM", "thornwall:bans", "MAXLEN", "0"});

  host web2;
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 3; })) << web2.log();
  EXPECT_FALSE(web2.has("203.0.113.1"));
  for (const auto& b : web2.got()) {
    const std::uint32_t length = b.address == "198.51.100.1"      ? 3600
                                 : b.address == "198.51.100.0/24" ? 7200
                                                                  : 60;
    // The time left, by Redis's clock; never more than it was given, nor cut by much.
    EXPECT_LE(b.seconds, length) << b.address;
    EXPECT_GE(b.seconds, length - 30) << b.address;
  }
  EXPECT_TRUE(eventually([&] { return web2.c().figures_now().skipped == 1; })) << web2.log();
  EXPECT_THAT(web2.log(), HasSubstr("caught up with 3 bans in force"));
}

TEST_F(ShareClient, ResumingAfterTheLastIdDeliversOnlyWhatCameLaterUnlessTheStreamLostIt) {
  host web1;
  ASSERT_EQ(web1.start(options_for(redis.address(), "web1")), "");
  std::string resume;
  {
    host web2;
    ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");
    web1.c().publish({"192.0.2.1", 3600, "", "sshd"});
    ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.1"); })) << web2.log();
    resume = web2.c().last_id();
  }
  web1.c().publish({"192.0.2.2", 3600, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return web1.c().figures_now().published == 2; }));
  {
    host web2;
    ASSERT_EQ(web2.start(options_for(redis.address(), "web2"), resume), "");
    ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.2"); })) << web2.log();
    EXPECT_THAT(web2.addresses(), ElementsAre("192.0.2.2"));
  }
  // Away longer than the stream keeps: the bans in force make up for what it lost.
  redis_peek peek(redis);
  peek.command({"XTRIM", "thornwall:bans", "MAXLEN", "0"});
  web1.c().publish({"192.0.2.3", 3600, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return web1.c().figures_now().published == 3; }));
  peek.command({"XTRIM", "thornwall:bans", "MAXLEN", "0"});
  host web2;
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2"), resume), "");
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 3; })) << web2.log();

  host bad;
  EXPECT_THAT(bad.start(options_for(redis.address(), "web4"), "yesterday"), HasSubstr("no stream id"));
}

TEST_F(ShareClient, AnEntryReadLateLosesTheTimeSinceItWasMadeAndAnExpiredOneIsNotApplied) {
  host web2;
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");
  ASSERT_TRUE(eventually([&] { return web2.c().figures_now().connected; })) << web2.log();
  redis_peek peek(redis);
  const long long now = peek.now_ms();
  // Made two minutes and thirty seconds ago by Redis's clock (the entry id), each for a minute.
  for (const auto& [ago, address] : {std::pair{120000, "192.0.2.1"}, std::pair{30000, "192.0.2.2"}}) {
    peek.command({"XADD", "thornwall:bans", std::to_string(now - ago) + "-0", "address", address,
                  "seconds", "60", "origin", "web1", "reason", "r"});
  }
  add_entry(peek, {"address", "192.0.2.3", "seconds", "60", "origin", "web1", "reason", "r"});
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.3"); })) << web2.log();
  const auto got = web2.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].address, "192.0.2.2");
  EXPECT_LE(got[0].seconds, 30u);
  EXPECT_GE(got[0].seconds, 20u);
  EXPECT_GE(got[1].seconds, 59u);
  EXPECT_EQ(web2.c().figures_now().skipped, 0u);
}

TEST_F(ShareClient, EntriesThatAreNoBansAreSkippedAndCountedAndTextIsCleaned) {
  host web2;
  options o = options_for(redis.address(), "web2");
  o.max_seconds = 86400;
  ASSERT_EQ(web2.start(o), "");
  ASSERT_TRUE(eventually([&] { return web2.c().figures_now().connected; })) << web2.log();
  redis_peek peek(redis);
  const std::string long_text(300, 'x');
  const std::vector<std::vector<std::string>> invalid = {
      {"address", "192.0.2.300", "seconds", "60", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.1 ", "seconds", "60", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.1", "seconds", "0", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.1", "seconds", "86401", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.1", "seconds", "-5", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.1", "seconds", "60s", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.1", "seconds", "60", "reason", "no origin"},
      {"address", "192.0.2.1", "seconds", "60", "origin", "\x01\x02", "reason", "r"},
      {"address", "192.0.2.1", "seconds", "60", "origin", long_text, "reason", "r"},
      {"address", "192.0.2.1", "seconds", "60", "origin", "web1", "reason", long_text},
  };
  for (const auto& fields : invalid) add_entry(peek, fields);
  add_entry(peek, {"address", "2001:DB8:0::1/48", "seconds", "86400", "origin", "web\n1",
                   "reason", "sshd\x1b[31m\nfake line", "extra", "ignored"});
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 1; })) << web2.log();
  const shared_ban b = web2.got()[0];
  EXPECT_EQ(b.address, "2001:db8::/48");
  EXPECT_EQ(b.seconds, 86400u);
  EXPECT_EQ(b.origin, "web1");
  EXPECT_EQ(b.reason, "sshd[31mfake line");
  EXPECT_EQ(web2.c().figures_now().skipped, invalid.size());
  // One line says so, not one per entry.
  const std::string log = web2.log();
  EXPECT_THAT(log, HasSubstr("192.0.2.300"));
  EXPECT_THAT(log, Not(HasSubstr("no origin")));
}

TEST_F(ShareClient, AnOriginOverItsRateIsHeldAndTheOthersAreNot) {
  host web2;
  options o = options_for(redis.address(), "web2");
  o.max_received_per_minute = 3;
  ASSERT_EQ(web2.start(o), "");
  ASSERT_TRUE(eventually([&] { return web2.c().figures_now().connected; })) << web2.log();
  redis_peek peek(redis);
  for (int i = 1; i <= 6; ++i) {
    add_entry(peek, {"address", "203.0.113." + std::to_string(i), "seconds", "60", "origin",
                     "noisy", "reason", "r"});
  }
  add_entry(peek, {"address", "198.51.100.1", "seconds", "60", "origin", "calm", "reason", "r"});
  add_entry(peek, {"address", "198.51.100.2", "seconds", "60", "origin", "calm", "reason", "r"});
  ASSERT_TRUE(eventually([&] { return web2.has("198.51.100.2"); })) << web2.log();
  EXPECT_THAT(web2.addresses(), ElementsAre("203.0.113.1", "203.0.113.2", "203.0.113.3",
                                            "198.51.100.1", "198.51.100.2"));
  const auto f = web2.c().figures_now();
  EXPECT_EQ(f.held, 3u);
  EXPECT_THAT(f.held_origins, ElementsAre("noisy"));
  const std::string log = web2.log();
  const auto first = log.find("holding the bans of noisy");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("holding", first + 1), std::string::npos) << log;
}

TEST(ShareClientOwnRedis, AnAclUserLogsInWithItsPasswordFileAndAReadableFileIsRefused) {
  NEED_REDIS();
  redis_server redis(false,
                     "user default off\n"
                     // What docs/sharing.md says a user needs, and nothing more.
                     "user fleet on >s3cret-pw ~thornwall:* +auth +ping +time +multi +exec "
                     "+xadd +zadd +zremrangebyscore +xread +xrange +xrevrange +zrangebyscore "
                     "+zscan +zrem +role\n");
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
  const std::string secret = redis.dir().file("redis.secret");
  thornwall_tests::write_file(secret, "s3cret-pw\n");
  ::chmod(secret.c_str(), 0600);
  options o1 = options_for(redis.address(), "web1");
  o1.user = "fleet";
  o1.password_file = secret;
  options o2 = o1;
  o2.host_name = "web2";
  host web1, web2;
  ASSERT_EQ(web1.start(o1), "");
  ASSERT_EQ(web2.start(o2), "");
  web1.c().publish({"192.0.2.44", 60, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.44"); })) << web2.log();
  // A lift needs its commands too (the in-force set's members of the address found and taken).
  web1.c().publish({"192.0.2.44", 0, "", "unban", true});
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 2; })) << web2.log();
  EXPECT_TRUE(web2.got()[1].lift);
  EXPECT_EQ(web1.c().figures_now().dropped, 0u) << web1.log();

  // A wrong password: Redis says no, the log says so, and never what was tried.
  const std::string wrong = redis.dir().file("wrong.secret");
  thornwall_tests::write_file(wrong, "guessed-pw");
  ::chmod(wrong.c_str(), 0600);
  options o3 = o1;
  o3.host_name = "web3";
  o3.password_file = wrong;
  host web3;
  ASSERT_EQ(web3.start(o3), "");
  ASSERT_TRUE(eventually([&] { return web3.log().find("refused AUTH") != std::string::npos; }));
  EXPECT_FALSE(web3.c().figures_now().connected);
  EXPECT_THAT(web3.log(), Not(HasSubstr("guessed-pw")));

  ::chmod(wrong.c_str(), 0644);
  host web4;
  const std::string refused = web4.start(o3);
  EXPECT_THAT(refused, HasSubstr("mode 0644"));
  EXPECT_THAT(refused, Not(HasSubstr("guessed-pw")));
  EXPECT_THAT(quorvan::share::check(o3), ElementsAre(HasSubstr("test.toml:1: share.password_file")));
  EXPECT_THAT(quorvan::share::check(o1), IsEmpty());
}

TEST_F(ShareClient, RedisRestartedMidwayIsReconnectedAndBansStillTravel) {
  std::string why;
  host web1, web2;
  ASSERT_EQ(web1.start(options_for(redis.address(), "web1")), "");
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");
  web1.c().publish({"192.0.2.1", 600, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.1"); })) << web2.log();

  redis.stop();
  ASSERT_TRUE(eventually([&] { return !web2.c().figures_now().connected; }));
  // Queued while Redis is away, sent once it is back.
  EXPECT_TRUE(web1.c().publish({"192.0.2.2", 600, "", "sshd"}));
  ASSERT_TRUE(redis.start(&why)) << why;
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.2"); })) << web2.log();
  EXPECT_THAT(web2.log(), HasSubstr("lost"));
  EXPECT_TRUE(eventually([&] { return web2.c().figures_now().connected; }));
}

TEST_F(ShareClient, ALiftTravelsToTheOtherHostsAndTakesTheAddressOutOfTheBansInForce) {
  host web1, web2;
  ASSERT_EQ(web1.start(options_for(redis.address(), "web1")), "");
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");
  EXPECT_TRUE(web1.c().publish({"192.0.2.7", 600, "", "sshd"}));
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.7"); })) << web2.log();
  redis_peek peek(redis);
  const std::string later = std::to_string(peek.now_ms() + 600000);
  // Another host's ban of the same address goes too; its neighbours stay.
  for (const char* member : {"web3\n192.0.2.7\nsshd", "web3\n192.0.2.70\nsshd",
                             "web3\n192.0.2.8\n192.0.2.7", "*\n192.0.2.7\n*"}) {
    peek.command({"ZADD", "thornwall:in_force", later, member});
  }

  EXPECT_TRUE(web1.c().publish({"192.0.2.7", 12345, "", "unban --everywhere", true}));
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 2; })) << web2.log();
  const shared_ban lift = web2.got()[1];
  EXPECT_TRUE(lift.lift);
  EXPECT_EQ(lift.address, "192.0.2.7");
  EXPECT_EQ(lift.seconds, 0u);
  EXPECT_EQ(lift.origin, "web1");
  EXPECT_EQ(lift.reason, "unban --everywhere");
  // On the wire: a length of 0 that a host knowing no lifts refuses, and the lift field.
  EXPECT_THAT(peek.command({"XREVRANGE", "thornwall:bans", "+", "-", "COUNT", "1"}),
              HasSubstr("address\n192.0.2.7\nseconds\n0\norigin\nweb1\nreason\nunban "
                        "--everywhere\nlift\n1"));
  EXPECT_EQ(peek.command({"ZRANGE", "thornwall:in_force", "0", "-1"}),
            "web3\n192.0.2.70\nsshd\nweb3\n192.0.2.8\n192.0.2.7");

  // Never sent on by the host that took it, never back to the one that made it.
  EXPECT_FALSE(web2.c().publish(lift));
  EXPECT_FALSE(web1.c().publish({"192.0.2.300", 0, "", "unban", true}));
  // A ban and its lift in one batch: the lift still finds the ban in force.
  web1.c().publish({"198.51.100.9", 600, "", "sshd"});
  web1.c().publish({"198.51.100.9", 0, "", "unban", true});
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 4; })) << web2.log();
  EXPECT_THAT(peek.command({"ZRANGE", "thornwall:in_force", "0", "-1"}),
              Not(HasSubstr("198.51.100.9")));

  // A host that starts now catches up with what is still in force, the lifted addresses not.
  host web3;
  ASSERT_EQ(web3.start(options_for(redis.address(), "web4")), "");
  ASSERT_TRUE(eventually([&] { return web3.got().size() == 2; })) << web3.log();
  EXPECT_FALSE(web3.has("192.0.2.7"));
  EXPECT_FALSE(web3.has("198.51.100.9"));
  EXPECT_THAT(web1.addresses(), IsEmpty());
  const auto f1 = web1.c().figures_now();
  EXPECT_EQ(f1.published, 4u);
  const auto f2 = web2.c().figures_now();
  EXPECT_EQ(f2.received, 4u);
  EXPECT_EQ(f2.applied, 4u);
}

TEST_F(ShareClient, HostileLiftsAreSkippedAndASoundOneIsHandedOnAsALift) {
  host web2;
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");
  ASSERT_TRUE(eventually([&] { return web2.c().figures_now().connected; })) << web2.log();
  redis_peek peek(redis);
  const std::string huge(1 << 20, 'A');
  const std::vector<std::vector<std::string>> hostile = {
      {"address", "192.0.2.300", "seconds", "0", "origin", "web1", "reason", "r", "lift", "1"},
      {"address", "192.0.2.1", "seconds", "60", "origin", "web1", "reason", "r", "lift", "1"},
      {"address", "192.0.2.1", "seconds", "", "origin", "web1", "reason", "r", "lift", "1"},
      {"address", "192.0.2.1", "seconds", "0", "origin", "web1", "reason", "r", "lift", "yes"},
      {"address", "192.0.2.1", "seconds", "0", "origin", "web1", "reason", "r", "lift", "0"},
      {"address", "192.0.2.1", "seconds", "0", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.1", "origin", "web1", "reason", "r", "lift", "1"},
      {"address", "$(reboot)", "seconds", "0", "origin", "web1", "reason", "r", "lift", "1"},
      {"address", "192.0.2.1;ufw disable", "seconds", "0", "origin", "web1", "reason", "r",
       "lift", "1"},
      {"address", "\x1b[2J192.0.2.1", "seconds", "0", "origin", "web1", "reason", "r", "lift", "1"},
      {"address", huge, "seconds", "0", "origin", "web1", "reason", "r", "lift", "1"},
      {"address", "192.0.2.1", "seconds", huge, "origin", "web1", "reason", "r", "lift", "1"},
      {"address", "192.0.2.1", "seconds", "0", "origin", huge, "reason", "r", "lift", "1"},
      {"address", "192.0.2.1", "seconds", "0", "origin", "web1", "reason", huge, "lift", "1"},
      {"address", "192.0.2.1", "seconds", "0", "origin", "web1", "reason", "r", "lift", huge},
  };
  for (const auto& fields : hostile) add_entry(peek, fields);
  add_entry(peek, {"address", "2001:DB8::0/32", "seconds", "0", "origin", "web\x1b" "1", "reason",
                   "admin\r\nfake", "lift", "1"});
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 1; })) << web2.log();
  const shared_ban b = web2.got()[0];
  EXPECT_TRUE(b.lift);
  EXPECT_EQ(b.address, "2001:db8::/32");
  EXPECT_EQ(b.seconds, 0u);
  EXPECT_EQ(b.origin, "web1");
  EXPECT_EQ(b.reason, "adminfake");
  EXPECT_EQ(web2.c().figures_now().skipped, hostile.size());
  // The first skip is said, short and without the peer's control characters.
  const std::string log = web2.log();
  EXPECT_THAT(log, HasSubstr("192.0.2.300"));
  EXPECT_LT(log.size(), 4096u);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(ShareClient, AFloodingOriginIsHeldUntilReleasedAlsoAcrossARestart) {
  thornwall_tests::TempDir state;
  options o = options_for(redis.address(), "web2");
  o.max_received_per_minute = 3;
  o.state_dir = state.path();
  redis_peek peek(redis);
  // As the origin writes a ban: to the stream, and to the set of bans in force.
  auto from = [&](const std::string& origin, const std::string& address) {
    add_entry(peek, {"address", address, "seconds", "60", "origin", origin, "reason", "r"});
    peek.command({"ZADD", "thornwall:in_force", std::to_string(peek.now_ms() + 60000),
                  origin + "\n" + address + "\nr"});
  };
  {
    host web2;
    ASSERT_EQ(web2.start(o), "");
    ASSERT_TRUE(eventually([&] { return web2.c().figures_now().connected; })) << web2.log();
    for (int i = 1; i <= 6; ++i) from("noisy", "203.0.113." + std::to_string(i));
    from("calm", "198.51.100.1");
    ASSERT_TRUE(eventually([&] { return web2.has("198.51.100.1"); })) << web2.log();
    EXPECT_THAT(web2.c().figures_now().held_origins, ElementsAre("noisy"));
    EXPECT_EQ(web2.c().figures_now().held, 3u);
    EXPECT_THAT(thornwall_tests::read_file(state.file("share.held")), HasSubstr("\nnoisy\n"));
  }
  // A restart keeps it held: its bans, and its lifts, wait for a person to look.
  host web2;
  ASSERT_EQ(web2.start(o, ""), "");
  EXPECT_THAT(web2.c().figures_now().held_origins, ElementsAre("noisy"));
  ASSERT_TRUE(eventually([&] { return web2.has("198.51.100.1"); })) << web2.log();  // catch-up
  EXPECT_FALSE(web2.has("203.0.113.1")) << "a held origin's bans in force wait too";
  add_entry(peek, {"address", "203.0.113.1", "seconds", "0", "origin", "noisy", "reason", "r",
                   "lift", "1"});
  from("calm", "198.51.100.2");
  ASSERT_TRUE(eventually([&] { return web2.has("198.51.100.2"); })) << web2.log();
  EXPECT_FALSE(web2.has("203.0.113.1"));
  EXPECT_GE(web2.c().figures_now().held, 1u);

  EXPECT_FALSE(web2.c().release("calm"));
  EXPECT_TRUE(web2.c().release("noisy"));
  EXPECT_FALSE(web2.c().release("noisy"));
  EXPECT_THAT(web2.c().figures_now().held_origins, IsEmpty());
  EXPECT_FALSE(thornwall_tests::file_exists(state.file("share.held")));
  // Released, a window of its own afresh: taken again, up to the rate.
  from("noisy", "203.0.113.7");
  ASSERT_TRUE(eventually([&] { return web2.has("203.0.113.7"); })) << web2.log();
  EXPECT_THAT(web2.log(), HasSubstr("released noisy"));

  // A held file that is not ours, or holds what is no origin, holds nothing and stops nothing.
  thornwall_tests::TempDir other;
  thornwall_tests::write_file(other.file("share.held"),
                              "thornwall share.held 1\n\x1b[31mevil\n" + std::string(4096, 'x') +
                                  "\n");
  options o3 = o;
  o3.host_name = "web3";
  o3.state_dir = other.path();
  // Its catch-up would count noisy's flood in the stream and hold it rightly: a rate it stays
  // under keeps the file alone in question.
  o3.max_received_per_minute = 1000;
  host web3;
  ASSERT_EQ(web3.start(o3), "");
  EXPECT_THAT(web3.c().figures_now().held_origins, IsEmpty());
  EXPECT_THAT(web3.log(), HasSubstr("share.held: line 2: no origin"));
  EXPECT_EQ(web3.log().find('\x1b'), std::string::npos);
}

TEST_F(ShareClient, TheBansInForceAtCatchUpDoNotCountAgainstAnOriginsRate) {
  redis_peek peek(redis);
  // Made over the hours before: reading them all at once is no flood.
  const std::string later = std::to_string(peek.now_ms() + 600000);
  for (int i = 1; i <= 5; ++i) {
    peek.command({"ZADD", "thornwall:in_force", later, "web1\n203.0.113." + std::to_string(i) + "\nr"});
  }
  options o = options_for(redis.address(), "web2");
  o.max_received_per_minute = 3;
  host web2;
  ASSERT_EQ(web2.start(o), "");
  ASSERT_TRUE(eventually([&] { return web2.got().size() == 5; })) << web2.log();
  add_entry(peek, {"address", "198.51.100.1", "seconds", "60", "origin", "web1", "reason", "r"});
  ASSERT_TRUE(eventually([&] { return web2.has("198.51.100.1"); })) << web2.log();
  EXPECT_THAT(web2.c().figures_now().held_origins, IsEmpty());
  EXPECT_EQ(web2.c().figures_now().held, 0u);
}

TEST_F(ShareClient, BansMadeWhileRedisIsAwayOutlastARestartAndArriveOnceCutByTheTimeSince) {
  std::string why;
  thornwall_tests::TempDir state;
  options o1 = options_for(redis.address(), "web1");
  o1.state_dir = state.path();
  const std::string spool = state.file("share.spool");
  host web2;
  ASSERT_EQ(web2.start(options_for(redis.address(), "web2")), "");
  {
    host web1;
    ASSERT_EQ(web1.start(o1), "");
    ASSERT_TRUE(eventually([&] { return web1.c().figures_now().connected; })) << web1.log();
    redis.stop();
    ASSERT_TRUE(eventually([&] { return !web1.c().figures_now().connected; }));
    // Banning here never waits for Redis: publish only queues.
    EXPECT_TRUE(web1.c().publish({"192.0.2.1", 600, "", "sshd"}));
    EXPECT_TRUE(web1.c().publish({"192.0.2.2", 60, "", "sshd"}));
    EXPECT_EQ(web1.c().figures_now().spooled, 2u);
    // Kept on disk while Redis is away, not only at stop().
    ASSERT_TRUE(eventually([&] {
      return thornwall_tests::read_file(spool).find("192.0.2.2") != std::string::npos;
    })) << web1.log();
  }
  // As if the daemon was down for 100 seconds: the made times move back by as much.
  std::string text = thornwall_tests::read_file(spool);
  ASSERT_THAT(text, HasSubstr(" 600 ban 192.0.2.1 sshd\n"));
  std::string moved;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (at != 0) {
      const auto space = line.find(' ');
      line = std::to_string(std::stoll(line.substr(0, space)) - 100000) + line.substr(space);
    }
    moved += line + "\n";
  }
  thornwall_tests::write_file(spool, moved);

  ASSERT_TRUE(redis.start(&why)) << why;
  host web1;
  ASSERT_EQ(web1.start(o1), "");
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.1"); })) << web2.log();
  EXPECT_THAT(web1.log(), HasSubstr("1 bans waiting in " + spool + " since the last run (1 more "
                                    "ended meanwhile)"));
  ASSERT_TRUE(eventually([&] { return !thornwall_tests::file_exists(spool); })) << web1.log();
  EXPECT_EQ(web1.c().figures_now().spooled, 0u);
  // A ban after it: once it is there, anything sent twice would be too.
  web1.c().publish({"192.0.2.3", 60, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.3"); })) << web2.log();
  EXPECT_THAT(web2.addresses(), ElementsAre("192.0.2.1", "192.0.2.3"));
  const std::uint32_t left = web2.got()[0].seconds;
  EXPECT_LE(left, 500u);
  EXPECT_GE(left, 470u);
  EXPECT_EQ(web1.c().figures_now().published, 2u);
}

TEST_F(ShareClient, TheFiguresSayWhichRedisSinceWhenHowMuchWasTakenAndHowFarBehind) {
  redis_peek peek(redis);
  // An entry to resume after, then 2500 made ten milliseconds apart (the ids tell the time).
  const long long base = peek.now_ms() - 60000;
  auto entry = [&](long long ms, int i) {
    return peek.command({"XADD", "thornwall:bans", std::to_string(ms) + "-0", "address",
                         "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                         "seconds", "3600", "origin", "web1", "reason", "r"});
  };
  const std::string resume = entry(base, 0);
  for (int i = 1; i <= 2500; ++i) entry(base + 10LL * i, i);

  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, go = false;
  int calls = 0;
  options o = options_for(redis.address(), "web2");
  o.max_received_per_minute = 100000;
  client web2;
  const auto before = std::time(nullptr);
  ASSERT_EQ(web2.start(
                o,
                [&](const shared_ban&) {
                  std::unique_lock lock(mutex);
                  entered = true;
                  cv.notify_all();
                  cv.wait(lock, [&] { return go; });
                  return ++calls % 2 == 0;  // half of them taken here
                },
                nullptr, resume)
                .cause(),
            "");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  // Held in the first full read: the stream's newest is 15 s (of ids) past its last entry.
  auto f = web2.figures_now();
  EXPECT_EQ(f.behind_ms, 15000u);
  EXPECT_TRUE(f.connected);
  EXPECT_EQ(f.master, redis.address());
  EXPECT_GE(f.connected_since, before);
  EXPECT_LE(f.connected_since, std::time(nullptr));
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return web2.figures_now().received == 2500; }));
  f = web2.figures_now();
  EXPECT_EQ(f.applied, 1250u);
  EXPECT_EQ(f.behind_ms, 0u);
  EXPECT_EQ(f.skipped, 0u);
  web2.stop();
  f = web2.figures_now();
  EXPECT_FALSE(f.connected);
  EXPECT_EQ(f.connected_since, 0);
  EXPECT_EQ(f.master, "");
}

// A socket that takes connections and never answers: connects succeed, every reply is late.
class silent_listener {
 public:
  silent_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~silent_listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ShareClientOwnRedis, StopIsPromptWhenRedisNeverAnswersAndAFullSpoolDropsTheOldest) {
  silent_listener silent;
  thornwall_tests::TempDir state;
  options o = options_for(silent.address(), "web1");
  o.command_timeout_ms = 60000;  // without stop() breaking it, a read would wait this long
  o.queue_limit = 2;
  o.state_dir = state.path();
  host web1;
  ASSERT_EQ(web1.start(o), "");
  EXPECT_TRUE(web1.c().publish({"192.0.2.1", 60, "", "sshd"}));
  EXPECT_TRUE(web1.c().publish({"192.0.2.2", 60, "", "sshd"}));
  // Full: the newest ban is taken, the oldest goes for it.
  EXPECT_TRUE(web1.c().publish({"192.0.2.3", 60, "", "sshd"}));
  EXPECT_TRUE(web1.c().publish({"192.0.2.4", 60, "", "sshd"}));
  auto f = web1.c().figures_now();
  EXPECT_EQ(f.dropped, 2u);
  EXPECT_EQ(f.spooled, 2u);
  EXPECT_FALSE(f.connected);
  EXPECT_EQ(f.connected_since, 0);
  const std::string log = web1.log();
  const auto full = log.find("spool of bans to send is full");
  ASSERT_NE(full, std::string::npos) << log;
  EXPECT_THAT(log, HasSubstr("first 192.0.2.1"));
  EXPECT_EQ(log.find("spool of bans to send is full", full + 1), std::string::npos)
      << "once per overflow";

  const auto before = std::chrono::steady_clock::now();
  web1.c().stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5));  // a second in practice; the bound is generous
  EXPECT_FALSE(web1.c().publish({"192.0.2.5", 60, "", "sshd"}));
  // What waits is what is kept: the two newest.
  const std::string spool = thornwall_tests::read_file(state.file("share.spool"));
  EXPECT_THAT(spool, Not(HasSubstr("192.0.2.2 ")));
  EXPECT_THAT(spool, HasSubstr(" 60 ban 192.0.2.3 sshd\n"));
  EXPECT_THAT(spool, HasSubstr(" 60 ban 192.0.2.4 sshd\n"));
}

TEST(ShareClientOwnRedis, SentinelsNameTheMasterAndADeadSentinelIsPassedOver) {
  NEED_REDIS();
  if (redis_sentinel_program().empty()) {
    GTEST_SKIP() << "skipped: redis-sentinel is not installed (scripts/deps.sh installs it)";
  }
  redis_server master(true);
  std::string why;
  ASSERT_TRUE(master.start(&why)) << why;
  redis_server sentinel(true,
                        "sentinel monitor fleet 127.0.0.1 " + std::to_string(master.port()) +
                            " 1\n",
                        true);
  ASSERT_TRUE(sentinel.start(&why)) << why;
  // Refused at once, then silent (given up at the command timeout), then the one that answers.
  silent_listener dead;
  options o;
  o.sentinels = {*parse_endpoint("127.0.0.1:1", false),
                 *parse_endpoint(dead.address(), false),
                 *parse_endpoint(sentinel.address(), false)};
  o.sentinel_master = "fleet";
  o.host_name = "web1";
  o.command_timeout_ms = 2000;
  options o2 = o;
  o2.host_name = "web2";
  host web1, web2;
  ASSERT_EQ(web1.start(o), "");
  ASSERT_EQ(web2.start(o2), "");
  web1.c().publish({"192.0.2.77", 60, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.77"); })) << web2.log();
  EXPECT_THAT(web2.log(), HasSubstr("connected to " + master.address()));

  // A name the sentinels do not know is said, and retried.
  options o3 = o;
  o3.sentinel_master = "nobody";
  o3.sentinels = {*parse_endpoint(sentinel.address(), false)};
  host web3;
  ASSERT_EQ(web3.start(o3), "");
  ASSERT_TRUE(eventually([&] { return web3.log().find("knows no master named nobody") != std::string::npos; }))
      << web3.log();
}

TEST(ShareClientOwnRedis, AfterASentinelFailoverBothHostsFollowTheNewMasterAndLoseOrRepeatNothing) {
  NEED_REDIS();
  if (redis_sentinel_program().empty()) {
    GTEST_SKIP() << "skipped: redis-sentinel is not installed (scripts/deps.sh installs it)";
  }
  // The replica's first sync at once, not after the default pause for more replicas.
  redis_server master(true, "repl-diskless-sync-delay 0\n");
  std::string why;
  ASSERT_TRUE(master.start(&why)) << why;
  redis_server replica(true, "replicaof 127.0.0.1 " + std::to_string(master.port()) + "\n");
  ASSERT_TRUE(replica.start(&why)) << why;
  // Quick to call the master down and to promote: the test should take seconds, not minutes.
  redis_server sentinel(true,
                        "sentinel monitor fleet 127.0.0.1 " + std::to_string(master.port()) +
                            " 1\nsentinel down-after-milliseconds fleet 300\n"
                            "sentinel failover-timeout fleet 3000\n"
                            // Known from the start, not from the master's INFO ten seconds on.
                            "sentinel known-replica fleet 127.0.0.1 " +
                            std::to_string(replica.port()) + "\n",
                        true);
  ASSERT_TRUE(sentinel.start(&why)) << why;
  redis_peek on_replica(replica), on_sentinel(sentinel);
  ASSERT_TRUE(eventually([&] {
    return on_replica.command({"INFO", "replication"}).find("master_link_status:up") !=
               std::string::npos &&
           on_sentinel.command({"SENTINEL", "replicas", "fleet"})
                   .find(std::to_string(replica.port())) != std::string::npos;
  })) << "the sentinel never saw the replica";

  options o;
  o.sentinels = {*parse_endpoint(sentinel.address(), false)};
  o.sentinel_master = "fleet";
  o.host_name = "web1";
  o.command_timeout_ms = 2000;
  options o2 = o;
  o2.host_name = "web2";
  host web1, web2;
  ASSERT_EQ(web1.start(o), "");
  ASSERT_EQ(web2.start(o2), "");
  web1.c().publish({"192.0.2.1", 600, "", "sshd"});
  web1.c().publish({"192.0.2.2", 600, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.2"); })) << web2.log();
  EXPECT_EQ(web1.c().figures_now().master, master.address());
  EXPECT_EQ(web2.c().figures_now().master, master.address());
  // The replica holds them before the master goes: replication is asynchronous, and what a
  // master never passed on is gone with it whatever the hosts do.
  ASSERT_TRUE(eventually([&] { return on_replica.command({"XLEN", "thornwall:bans"}) == "2"; }));

  master.stop();
  // Made while there is no master: waits, and goes to the new one.
  EXPECT_TRUE(web1.c().publish({"192.0.2.3", 600, "", "sshd"}));
  ASSERT_TRUE(eventually([&] {
    return web1.c().figures_now().master == replica.address() &&
           web2.c().figures_now().master == replica.address();
  }, std::chrono::seconds(60))) << web1.log() << web2.log();
  EXPECT_TRUE(web1.c().publish({"192.0.2.4", 600, "", "sshd"}));
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.4"); })) << web2.log();
  EXPECT_THAT(web2.addresses(), ElementsAre("192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"));
  // The sentinel ends the clients' connections at the promotion: look with a new one.
  redis_peek on_new_master(replica);
  EXPECT_EQ(on_new_master.command({"XLEN", "thornwall:bans"}), "4");
  EXPECT_THAT(on_new_master.command({"ROLE"}), testing::StartsWith("master"));
  // A host that starts now catches up from the new master with all four in force.
  options o3 = o;
  o3.host_name = "web3";
  host web3;
  ASSERT_EQ(web3.start(o3), "");
  ASSERT_TRUE(eventually([&] { return web3.got().size() == 4; })) << web3.log();
}

// How often text holds part.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each hostile or broken answer ends in a dropped connection, with the memory it may take
// bounded, and the client comes back ever more slowly, with one line for the outage.
TEST(ShareClientHostileRedis, EachHostileReplyDropsTheConnectionWithinBoundedMemoryAndAGrowingPause) {
  using answer = thornwall_tests::hostile_server::answer;
  struct row {
    const char* name;
    answer how;
    bool sending;  // the case is the sender's (a lift looks up the bans in force); else the receiver's
    const char* said;
  };
  const row rows[] = {
      {"an array of 50M elements", answer::huge_array, false, "more than 65536 elements"},
      {"a bulk string of 500 MB", answer::huge_bulk, false, "more than 16777216 bytes"},
      {"a ZSCAN cursor that never comes back to 0", answer::endless_cursor, true,
       "a ZSCAN of more than 10000 rounds"},
      {"garbage right after connecting", answer::garbage, false, "Protocol error"},
      {"an ACL user without the command", answer::acl_denial, false,
       "NOPERM this user has no permissions to run the 'time' command"},
  };
  // What the client may take (under 170 MiB, share.hpp), with room; AddressSanitizer keeps up to
  // 256 MiB of what was freed in quarantine on top.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long long bound = (256ll + 256ll) << 20;
#else
  constexpr long long bound = 256ll << 20;
#endif
  for (const row& r : rows) {
    thornwall_tests::hostile_server server(r.how);
    options o = options_for(server.address(), "web1");
    o.publish = r.sending;
    o.receive = !r.sending;
    const long long before = thornwall_tests::resident_bytes();
    long long most = before;
    host web1;
    ASSERT_EQ(web1.start(o), "") << r.name;
    if (r.sending) web1.c().publish({"192.0.2.7", 0, "", "unban --everywhere", true});
    ASSERT_TRUE(eventually(
        [&] {
          most = std::max(most, thornwall_tests::resident_bytes());
          return server.connections().size() >= 5;
        },
        std::chrono::seconds(60)))
        << r.name << "\n" << web1.log();
    EXPECT_LT(most - before, bound) << r.name;
    // The pause doubles from 0.1 s: at least 0.1, 0.2, 0.4 and 0.8 s between the attempts.
    const auto at = server.connections();
    for (std::size_t i = 1; i < 5; ++i) {
      EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(90 << (i - 1)))
          << r.name << ": pause " << i;
    }
    const std::string log = web1.log();
    EXPECT_EQ(count_of(log, "(trying again)"), 1u) << r.name << "\n" << log;
    EXPECT_THAT(log, HasSubstr(r.said)) << r.name;
    EXPECT_EQ(count_of(log, "connected to"), 1u) << r.name << "\n" << log;
    // The sender may be in the midst of its next scan; the receiver is up only once caught up.
    if (!r.sending) {
      EXPECT_FALSE(web1.c().figures_now().connected) << r.name;
    }
  }
}

TEST(ShareClientOwnRedis, AUserLackingACommandIsAskedEverLessOftenWithOneLineForTheOutage) {
  NEED_REDIS();
  // What the fleet needs but xrevrange: each connection fails at its catch-up.
  redis_server redis(false,
                     "user fleet on >s3cret-pw ~thornwall:* +auth +ping +time +multi +exec "
                     "+xadd +zadd +zremrangebyscore +xread +xrange +zrangebyscore +zscan +zrem "
                     "+set +get +pexpire +del\n");
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
  const std::string secret = redis.dir().file("redis.secret");
  thornwall_tests::write_file(secret, "s3cret-pw\n");
  ::chmod(secret.c_str(), 0600);
  options o = options_for(redis.address(), "web1");
  o.user = "fleet";
  o.password_file = secret;
  o.publish = false;
  redis_peek peek(redis);
  auto connections = [&] {
    const std::string info = peek.command({"INFO", "stats"});
    const auto at = info.find("total_connections_received:");
    return std::stoll(info.substr(at + 27));
  };
  const long long before = connections();
  const auto started = std::chrono::steady_clock::now();
  host web1;
  ASSERT_EQ(web1.start(o), "");
  ASSERT_TRUE(eventually([&] { return connections() - before >= 5; })) << web1.log();
  // Pauses of 0.1, 0.2, 0.4 and 0.8 s at least came between the five.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  const std::string log = web1.log();
  EXPECT_EQ(count_of(log, "(trying again)"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("NOPERM this user has no permissions to run the 'xrevrange' command"));
  EXPECT_FALSE(web1.c().figures_now().connected);
}

// As an origin writes a ban or a lift: to the stream, and to (or out of) the bans in force.
void made_by(redis_peek& peek, const std::string& origin, const std::string& address,
             bool lift = false) {
  const std::string member = origin + "\n" + address + "\nr";
  if (lift) {
    add_entry(peek, {"address", address, "seconds", "0", "origin", origin, "reason", "r", "lift",
                     "1"});
    peek.command({"ZREM", "thornwall:in_force", member});
    return;
  }
  add_entry(peek, {"address", address, "seconds", "600", "origin", origin, "reason", "r"});
  peek.command({"ZADD", "thornwall:in_force", std::to_string(peek.now_ms() + 600000), member});
}

TEST_F(ShareClient, CatchUpHoldsAnOriginThatMadeMoreThanItsRateWithinAMinuteAsARunningHostWould) {
  redis_peek peek(redis);
  for (int i = 1; i <= 30; ++i) made_by(peek, "noisy", "203.0.113." + std::to_string(i));
  made_by(peek, "calm", "198.51.100.1");
  made_by(peek, "calm", "198.51.100.2");
  const std::string oldest = peek.command({"XRANGE", "thornwall:bans", "-", "+", "COUNT", "1"});
  // A host that starts new, and one whose last entry the stream no longer holds.
  for (const std::string& resume : {std::string(), std::string("1-0")}) {
    options o = options_for(redis.address(), "web2");
    o.max_received_per_minute = 5;
    host web2;
    ASSERT_EQ(web2.start(o, resume), "");
    ASSERT_TRUE(eventually([&] { return web2.log().find("caught up with") != std::string::npos; }))
        << web2.log();
    EXPECT_THAT(web2.addresses(), ElementsAre("198.51.100.1", "198.51.100.2")) << resume;
    const auto f = web2.c().figures_now();
    EXPECT_THAT(f.held_origins, ElementsAre("noisy")) << resume;
    EXPECT_EQ(f.held, 30u) << resume;
    EXPECT_EQ(count_of(web2.log(), "holding the bans of noisy: more than 5 within a minute"), 1u)
        << web2.log();
  }
  EXPECT_THAT(oldest, HasSubstr("noisy"));
}

TEST_F(ShareClient, AReleaseAppliesTheOriginsBansStillInForceAndTheLiftsItMadeWhileHeld) {
  options o = options_for(redis.address(), "web2");
  o.max_received_per_minute = 3;
  o.block_ms = 200;
  host web2;
  ASSERT_EQ(web2.start(o), "");
  ASSERT_TRUE(eventually([&] { return web2.c().figures_now().connected; })) << web2.log();
  redis_peek peek(redis);
  // Three taken; the fourth holds it.
  for (int i = 1; i <= 4; ++i) made_by(peek, "noisy", "203.0.113." + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return !web2.c().figures_now().held_origins.empty(); }));
  // Held: a lift of a ban taken before, a ban, and a ban lifted again.
  made_by(peek, "noisy", "203.0.113.1", true);
  made_by(peek, "noisy", "203.0.113.5");
  made_by(peek, "noisy", "203.0.113.6");
  made_by(peek, "noisy", "203.0.113.6", true);
  // A lift of an address that another origin bans afterwards: that later ban stands.
  made_by(peek, "noisy", "192.0.2.99", true);
  made_by(peek, "calm", "192.0.2.99");
  made_by(peek, "calm", "198.51.100.1");
  ASSERT_TRUE(eventually([&] { return web2.has("198.51.100.1"); })) << web2.log();
  EXPECT_THAT(web2.addresses(), ElementsAre("203.0.113.1", "203.0.113.2", "203.0.113.3",
                                            "192.0.2.99", "198.51.100.1"));

  ASSERT_TRUE(web2.c().release("noisy"));
  ASSERT_TRUE(eventually([&] { return web2.log().find("released noisy: applied") != std::string::npos; }))
      << web2.log();
  EXPECT_THAT(web2.log(), HasSubstr("released noisy: applied its 2 lifts made while held and its 4 "
                                    "bans in force"));
  // What holds here once all is applied, in order.
  std::map<std::string, bool> banned;
  for (const auto& b : web2.got()) banned[b.address] = !b.lift;
  EXPECT_FALSE(banned["203.0.113.1"]) << "lifted while held";
  EXPECT_TRUE(banned["203.0.113.2"]);
  EXPECT_TRUE(banned["203.0.113.4"]) << "held, still in force";
  EXPECT_TRUE(banned["203.0.113.5"]) << "held, still in force";
  EXPECT_FALSE(banned["203.0.113.6"]) << "made and lifted while held";
  EXPECT_TRUE(banned["192.0.2.99"]) << "banned by another origin after the held lift";
  for (const auto& b : web2.got()) EXPECT_FALSE(b.address == "203.0.113.6" && !b.lift);
  // From now on its entries count afresh.
  made_by(peek, "noisy", "203.0.113.7");
  ASSERT_TRUE(eventually([&] { return web2.has("203.0.113.7"); })) << web2.log();
}

TEST_F(ShareClient, ASecondHostOfTheSameNameSharesNothingUntilTheNameIsFree) {
  options o = options_for(redis.address(), "web1");
  o.block_ms = 200;
  host web3;
  ASSERT_EQ(web3.start(options_for(redis.address(), "web3")), "");
  auto first = std::make_unique<host>();
  ASSERT_EQ(first->start(o), "");
  ASSERT_TRUE(eventually([&] { return first->c().figures_now().connected; })) << first->log();
  host second;
  ASSERT_EQ(second.start(o), "");
  ASSERT_TRUE(eventually([&] {
    return second.log().find("host_name \"web1\" is in use by another host") != std::string::npos;
  })) << second.log();
  EXPECT_TRUE(second.c().publish({"192.0.2.20", 60, "", "sshd"}));
  web3.c().publish({"192.0.2.30", 60, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return first->has("192.0.2.30"); })) << first->log();
  EXPECT_FALSE(second.c().figures_now().connected);
  EXPECT_THAT(second.addresses(), IsEmpty());
  EXPECT_FALSE(web3.has("192.0.2.20"));
  EXPECT_THAT(second.log(), HasSubstr("sharing nothing until host_name is unique"));

  // The holder reconnecting keeps its name: its claim names this run.
  redis_peek peek(redis);
  peek.command({"CLIENT", "KILL", "TYPE", "normal"});
  web3.c().publish({"192.0.2.31", 60, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return first->has("192.0.2.31"); })) << first->log();
  EXPECT_FALSE(second.has("192.0.2.31"));

  // Stopped, the first gives the name back at once; the second then shares what it held back.
  first.reset();
  ASSERT_TRUE(eventually([&] { return web3.has("192.0.2.20"); })) << second.log();
  web3.c().publish({"192.0.2.32", 60, "", "sshd"});
  ASSERT_TRUE(eventually([&] { return second.has("192.0.2.32"); })) << second.log();

  // A host that crashed holds its name only until its claim expires.
  peek.command({"SET", "thornwall:host:web5", "a-crashed-run", "PX", "1500"});
  host web5;
  ASSERT_EQ(web5.start(options_for(redis.address(), "web5")), "");
  ASSERT_TRUE(eventually([&] { return web5.log().find("is in use") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return web5.c().figures_now().connected; })) << web5.log();
}

TEST(ShareClientPosition, ADamagedPositionIsSaidAndTakenForNone) {
  struct row {
    const char* content;  // nullptr: no file
    const char* wanted;
    const char* said;
  };
  const row rows[] = {
      {nullptr, "", ""},
      {"1767400000000-3\n", "1767400000000-3", ""},
      {"1767400000000-3", "1767400000000-3", ""},
      {"yesterday\n", "", "holds no stream id (\"yesterday\")"},
      {"\x01\x02garbage\x1b[2J\n", "", "holds no stream id (\"garbage[2J\")"},
      {"", "", ""},
  };
  for (const row& r : rows) {
    thornwall_tests::TempDir dir;
    if (r.content) thornwall_tests::write_file(dir.file("share.last_id"), r.content);
    std::string log;
    EXPECT_EQ(quorvan::share::load_position(dir.path(), [&](const std::string& l) { log += l; }),
              r.wanted)
        << (r.content ? r.content : "(none)");
    if (*r.said) {
      EXPECT_THAT(log, HasSubstr(r.said));
    } else {
      EXPECT_EQ(log, "");
    }
  }
  thornwall_tests::TempDir dir;
  ASSERT_TRUE(quorvan::share::keep_position(dir.path(), "5-1"));
  EXPECT_EQ(thornwall_tests::read_file(dir.file("share.last_id")), "5-1\n");
  EXPECT_FALSE(thornwall_tests::file_exists(dir.file("share.last_id.tmp")));
}

}  // namespace
