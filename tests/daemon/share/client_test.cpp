// The sharing client against a real redis-server of the test's own: bans travel between two
// hosts, catch-up, resuming, what a peer may not do, passwords, Redis going away, sentinels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  o.redis = parse_endpoint(redis, true, nullptr);
  o.host_name = host_name;
  o.origin = "test.toml:1";
  return o;
}

// One host of the fleet: a client, what it received and what it logged.
class host {
 public:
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
        resume_after);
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

TEST(ShareClient, ABanOfOneHostReachesTheOtherAndNeverComesBackToItself) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, OneWayHostsOnlySendOrOnlyTake) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, AHostThatStartsCatchesUpWithTheBansStillInForceOnly) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, ResumingAfterTheLastIdDeliversOnlyWhatCameLaterUnlessTheStreamLostIt) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, AnEntryReadLateLosesTheTimeSinceItWasMadeAndAnExpiredOneIsNotApplied) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, EntriesThatAreNoBansAreSkippedAndCountedAndTextIsCleaned) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, AnOriginOverItsRateIsHeldAndTheOthersAreNot) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, AnAclUserLogsInWithItsPasswordFileAndAReadableFileIsRefused) {
  NEED_REDIS();
  redis_server redis(false,
                     "user default off\n"
                     // What the README says a user needs, and nothing more.
                     "user fleet on >s3cret-pw ~thornwall:* +auth +ping +time +multi +exec "
                     "+xadd +zadd +zremrangebyscore +xread +xrange +xrevrange +zrangebyscore "
                     "+role\n");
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

TEST(ShareClient, RedisRestartedMidwayIsReconnectedAndBansStillTravel) {
  NEED_REDIS();
  redis_server redis;
  std::string why;
  ASSERT_TRUE(redis.start(&why)) << why;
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

TEST(ShareClient, StopIsPromptWhenRedisNeverAnswersAndAFullQueueDrops) {
  silent_listener silent;
  options o = options_for(silent.address(), "web1");
  o.command_timeout_ms = 60000;  // without stop() breaking it, a read would wait this long
  o.queue_limit = 2;
  host web1;
  ASSERT_EQ(web1.start(o), "");
  EXPECT_TRUE(web1.c().publish({"192.0.2.1", 60, "", "sshd"}));
  // The sender takes the first into its batch; fill the queue behind it.
  ASSERT_TRUE(eventually([&] {
    web1.c().publish({"192.0.2.2", 60, "", "sshd"});
    return web1.c().figures_now().dropped > 0;
  }));
  const auto dropped = web1.c().figures_now().dropped;
  EXPECT_FALSE(web1.c().publish({"192.0.2.3", 60, "", "sshd"}));
  EXPECT_EQ(web1.c().figures_now().dropped, dropped + 1);
  EXPECT_THAT(web1.log(), HasSubstr("queue of bans to send is full"));
  EXPECT_FALSE(web1.c().figures_now().connected);

  const auto before = std::chrono::steady_clock::now();
  web1.c().stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5));  // a second in practice; the bound is generous
  EXPECT_FALSE(web1.c().publish({"192.0.2.4", 60, "", "sshd"}));
}

TEST(ShareClient, SentinelsNameTheMasterAndADeadSentinelIsPassedOver) {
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
  o.sentinels = {*parse_endpoint("127.0.0.1:1", false, nullptr),
                 *parse_endpoint(dead.address(), false, nullptr),
                 *parse_endpoint(sentinel.address(), false, nullptr)};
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
  o3.sentinels = {*parse_endpoint(sentinel.address(), false, nullptr)};
  host web3;
  ASSERT_EQ(web3.start(o3), "");
  ASSERT_TRUE(eventually([&] { return web3.log().find("knows no master named nobody") != std::string::npos; }))
      << web3.log();
}

}  // namespace
