// The [share] table as the configuration file routes it, and what a peer's entry must be to be
// taken: the parts of sharing that need no Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sys/stat.h>

#include "config/config.hpp"
#include "share/options.hpp"
#include "share/wire.hpp"
#include "support/fake_sudo.hpp"

namespace {

using quorvan::share::options;
using quorvan::share::wire::accept;
using quorvan::share::wire::origin_limit;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Reads the table in its full form, in the sentinels form with several keys left to their
// defaults, and in the socket form. Each ASSERT on value comes before it is dereferenced, and
// prints the parser's problems if there is none.
TEST(ShareOptions, NoTableSharesNothingAndAFullTableIsRead) {
  const auto none = quorvan::config::parse("ban_minutes = 5\n", "t.toml");
  ASSERT_TRUE(none.value) << joined(none.problems);
  EXPECT_FALSE(none.value->share);

  const auto got = quorvan::config::parse(R"([share]
redis = "[::1]:6380"
user = "thornwall"
password_file = "/etc/thornwall/redis.secret"
key_prefix = "fleet"
host_name = "web1"
publish = false
receive = true
max_received_per_minute = 50
key_file = "/etc/thornwall/fleet.key"
count_failures = true
fleet_fail_limit = 20
fleet_window_minutes = 30
fleet_ban_minutes = 120
)",
                                          "t.toml");
  ASSERT_TRUE(got.value) << joined(got.problems);
  ASSERT_TRUE(got.value->share);
  const options& o = *got.value->share;
  ASSERT_TRUE(o.redis);
  // The brackets only part the address from the port: host is kept without them, and text() puts
  // them back.
  EXPECT_EQ(o.redis->host, "::1");
  EXPECT_EQ(o.redis->port, 6380);
  EXPECT_EQ(o.redis->text(), "[::1]:6380");
  EXPECT_EQ(o.user, "thornwall");
  EXPECT_EQ(o.password_file, "/etc/thornwall/redis.secret");
  EXPECT_EQ(o.key_prefix, "fleet");
  EXPECT_EQ(o.host_name, "web1");
  EXPECT_FALSE(o.publish);
  EXPECT_TRUE(o.receive);
  EXPECT_EQ(o.max_received_per_minute, 50u);
  EXPECT_EQ(o.key_file, "/etc/thornwall/fleet.key");
  EXPECT_TRUE(o.count_failures);
  EXPECT_EQ(o.fleet_fail_limit, 20u);
  EXPECT_EQ(o.fleet_window_minutes, 30u);
  EXPECT_EQ(o.fleet_ban_minutes, 120u);
  EXPECT_EQ(o.origin, "t.toml:1");

  const auto sentinels = quorvan::config::parse(
      "[share]\nsentinels = [\"10.0.0.5:26379\", \"s2.example:26379\"]\n"
      "sentinel_master = \"fleet\"\n",
      "t.toml");
  ASSERT_TRUE(sentinels.value) << joined(sentinels.problems);
  const options& s = *sentinels.value->share;
  EXPECT_FALSE(s.redis);
  ASSERT_EQ(s.sentinels.size(), 2u);
  EXPECT_EQ(s.sentinels[1].text(), "s2.example:26379");
  EXPECT_EQ(s.sentinel_master, "fleet");
  EXPECT_THAT(s.host_name, testing::Not(IsEmpty()));  // the machine's
  EXPECT_EQ(s.key_prefix, "thornwall");
  EXPECT_EQ(s.key_file, "");  // entries unsigned
  EXPECT_FALSE(s.count_failures);

  const auto socket = quorvan::config::parse("[share]\nredis = \"/run/redis/redis.sock\"\n", "t");
  ASSERT_TRUE(socket.value) << joined(socket.problems);
  // A socket path has no port; 0 cannot be mistaken for a given one, since those run from 1 to
  // 65535.
  EXPECT_EQ(socket.value->share->redis->port, 0);
}

TEST(ShareOptions, EachFaultIsNamedWithItsLine) {
  const struct {
    const char* table;  // after "[share]\n" on line 1
    const char* problem;
  } cases[] = {
      {"", "t.toml:1: share: give redis (HOST:PORT or a socket path) or sentinels"},
      {"redis = \"a:1\"\nsentinels = [\"b:2\"]\n", "t.toml:1: share: give redis or sentinels, not both"},
      {"redis = \"localhost\"\n", "t.toml:2: share.redis: \"localhost\" is neither HOST:PORT"},
      {"redis = \"a:0\"\n", "t.toml:2: share.redis: \"a:0\" has no port from 1 to 65535"},
      {"redis = \"a:70000\"\n", "has no port from 1 to 65535"},
      {"redis = \"::1:6379\"\n", "write [IPV6]:PORT"},
      {"redis = \"relative/sock\"\n", "is neither HOST:PORT nor an absolute socket path"},
      {"redis = 6379\n", "t.toml:2: share.redis: expected a string that is not empty"},
      {"sentinels = []\n", "share.sentinels: expected an array of HOST:PORT, not empty"},
      {"sentinels = [\"/run/s.sock\"]\n", "share.sentinels[0]: \"/run/s.sock\" is a path"},
      {"redis = \"a:1\"\nsentinel_master = \"m\"\n", "share: sentinel_master goes with sentinels"},
      {"redis = \"a:1\"\nuser = \"u\"\n", "share: user goes with password_file"},
      {"redis = \"a:1\"\nhost_name = \"web 1\"\n", "t.toml:3: share.host_name: \"web 1\" holds blanks"},
      {"redis = \"a:1\"\nkey_prefix = \"\"\n", "share.key_prefix: expected a string that is not empty"},
      {"redis = \"a:1\"\npublish = \"yes\"\n", "share.publish: expected a boolean"},
      {"redis = \"a:1\"\nmax_received_per_minute = 0\n", "share.max_received_per_minute: expected"},
      {"redis = \"a:1\"\nredis_db = 2\n", "t.toml:3: share: unknown key \"redis_db\""},
      {"redis = \"a:1\"\nkey_file = \"\"\n", "share.key_file: expected a string that is not empty"},
      {"redis = \"a:1\"\ncount_failures = 1\n", "share.count_failures: expected a boolean"},
      {"redis = \"a:1\"\ncount_failures = true\nfleet_fail_limit = 1\n",
       "t.toml:4: share.fleet_fail_limit: expected an integer from 2 to 1000000"},
      {"redis = \"a:1\"\ncount_failures = true\nfleet_window_minutes = 1441\n",
       "share.fleet_window_minutes: expected an integer from 1 to 1440"},
      {"redis = \"a:1\"\ncount_failures = true\nfleet_ban_minutes = 0\n",
       "share.fleet_ban_minutes: expected an integer from 1 to"},
      {"redis = \"a:1\"\nfleet_fail_limit = 5\n",
       "t.toml:1: share: fleet_fail_limit, fleet_window_minutes and fleet_ban_minutes go with "
       "count_failures = true"},
  };
  for (const auto& c : cases) {
    const auto got = quorvan::config::parse(std::string("[share]\n") + c.table, "t.toml");
    EXPECT_FALSE(got.value) << c.table;
    EXPECT_THAT(joined(got.problems), HasSubstr(c.problem)) << c.table;
  }
  const auto not_table = quorvan::config::parse("share = \"redis:6379\"\n", "t.toml");
  // ElementsAre asks for this one message and no other, so the wrong type must not set off further
  // complaints about missing keys.
  EXPECT_THAT(not_table.problems, ElementsAre("t.toml:1: share: expected a table ([share]), got a string"));
}

TEST(ShareOptions, CheckRefusesAPasswordFileOthersMayReadAndKnowsAMovedTableIsTheSame) {
  thornwall_tests::TempDir dir;
  const std::string secret = dir.file("redis.secret");
  const std::string text = "\n[share]\nredis = \"/run/redis.sock\"\npassword_file = \"" + secret + "\"\n";
  const auto got = quorvan::config::parse(text, "t.toml");
  ASSERT_TRUE(got.value) << joined(got.problems);
  // Called anew after each change, so it sees the file as it is then, while the parsed
  // configuration stays the same. The callback answers true to whatever it is asked.
  const auto host = [&] {
    return joined(quorvan::config::check_host(*got.value, [](std::string_view) { return true; })
                      .problems);
  };
  EXPECT_THAT(host(), HasSubstr("t.toml:2: share.password_file: cannot read " + secret));
  // A lone newline counts as no password. The mode is set to 0600 before the check so that it
  // cannot be what is complained of.
  thornwall_tests::write_file(secret, "\n");
  ::chmod(secret.c_str(), 0600);
  EXPECT_THAT(host(), HasSubstr("holds no password"));
  thornwall_tests::write_file(secret, "pw\n");
  ::chmod(secret.c_str(), 0640);
  EXPECT_THAT(host(), HasSubstr("may be read by its group or others (mode 0640)"));
  ::chmod(secret.c_str(), 0600);
  EXPECT_EQ(host(), "");
  const auto password = quorvan::share::read_password(*got.value->share);
  ASSERT_TRUE(password) << password.cause();
  // The file holds "pw\n"; the line end is not part of the password.
  EXPECT_EQ(*password, "pw");

  const auto moved = quorvan::config::parse("ban_minutes = 3" + text, "t.toml");
  ASSERT_TRUE(moved.value) << joined(moved.problems);
  EXPECT_TRUE(moved.value->share->same_as(*got.value->share));
  options other = *got.value->share;
  other.receive = false;
  EXPECT_FALSE(other.same_as(*got.value->share));
}

TEST(ShareWire, APeersEntryIsTakenOnlyWhenEveryFieldIsSound) {
  const struct {
    const char* address;
    const char* seconds;
    std::string origin;
    std::string reason;
    const char* taken;  // the canonical address, or nullptr: refused
  } cases[] = {
      {"192.0.2.7", "60", "web1", "sshd", "192.0.2.7"},
      {"::ffff:192.0.2.7", "60", "web1", "sshd", "192.0.2.7"},
      {"2001:DB8::1/128", "60", "web1", "", "2001:db8::1"},
      {"192.0.2.77/24", "86400", "web1", "r", "192.0.2.0/24"},
      {"192.0.2.7", "86401", "web1", "r", nullptr},
      {"192.0.2.7", "0", "web1", "r", nullptr},
      {"192.0.2.7", "", "web1", "r", nullptr},
      {"192.0.2.7", "+60", "web1", "r", nullptr},
      {"192.0.2.7", "99999999999999999999", "web1", "r", nullptr},
      {"192.0.2.7/33", "60", "web1", "r", nullptr},
      {"198.51.0.0/16", "60", "web1", "r", "198.51.0.0/16"},
      {"198.0.0.0/15", "60", "web1", "r", nullptr},  // wider than a ban may be
      {"::/0", "60", "web1", "r", nullptr},
      {"0.0.0.0", "60", "web1", "r", nullptr},       // no host's address
      {"ff02::1", "60", "web1", "r", nullptr},
      {"example.com", "60", "web1", "r", nullptr},
      {"", "60", "web1", "r", nullptr},
      {"192.0.2.7", "60", "", "r", nullptr},
      {"192.0.2.7", "60", "\t\r\n", "r", nullptr},
      {"192.0.2.7", "60", std::string(256, 'o'), "r", nullptr},
      {"192.0.2.7", "60", std::string(255, 'o'), std::string(255, 'r'), "192.0.2.7"},
      {"192.0.2.7", "60", "web1", std::string(256, 'r'), nullptr},
  };
  for (const auto& c : cases) {
    const auto got = accept(c.address, c.seconds, c.origin, c.reason, 86400);
    const std::string why = got.cause();
    if (c.taken) {
      ASSERT_TRUE(got) << c.address << " " << c.seconds << ": " << why;
      EXPECT_EQ(got->address, c.taken) << c.address;
    } else {
      EXPECT_FALSE(got) << c.address << " " << c.seconds << " " << c.origin;
      EXPECT_THAT(why, testing::Not(IsEmpty()));
    }
  }
  // The literals are split because a hex escape takes every hex digit after it: "\x1bb1" would be
  // one escape, not ESC followed by b1. Control characters are dropped, not refused, and 60
  // seconds under a limit of 60 shows that the limit itself is allowed.
  const auto cleaned = accept("192.0.2.7", "60", "we\x1b" "b1\n", "a\rb\x7f" "c", 60);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->origin, "web1");
  EXPECT_EQ(cleaned->reason, "abc");
}

TEST(ShareWire, StreamIdsCompareByTimeThenSequence) {
  using quorvan::share::wire::later;
  // Both halves compare as numbers: as text, "5-10" would come before "5-9". Equal ids are not
  // later.
  EXPECT_TRUE(later("1700000000001-0", "1700000000000-5"));
  EXPECT_TRUE(later("5-10", "5-9"));
  EXPECT_FALSE(later("5-9", "5-9"));
  // 10 is above 9, yet the answer is false because "9-0x" is no sound id.
  EXPECT_FALSE(later("10-0", "9-0x"));
  EXPECT_EQ(quorvan::share::wire::id_ms("1700000000001-7"), 1700000000001u);
  EXPECT_EQ(quorvan::share::wire::id_ms("soon"), 0u);
  EXPECT_TRUE(quorvan::share::wire::is_stream_id("0-0"));
  EXPECT_FALSE(quorvan::share::wire::is_stream_id("12"));
  EXPECT_FALSE(quorvan::share::wire::is_stream_id("-1"));
}

// Each origin may bring two entries in a window. The times are passed in, so hours go by without
// waiting.
TEST(ShareWire, AnOriginIsHeldUntilReleasedAndAloneInThat) {
  origin_limit limit(2);
  const auto t0 = origin_limit::clock::time_point{} + std::chrono::hours(1);
  using v = origin_limit::verdict;
  EXPECT_EQ(limit.admit("noisy", t0), v::admitted);
  EXPECT_EQ(limit.admit("noisy", t0), v::admitted);
  // The third within the window sets the hold, and held_now is given for that one alone; later
  // ones get held, so a caller can tell the start of a hold from its course.
  EXPECT_EQ(limit.admit("noisy", t0 + std::chrono::seconds(1)), v::held_now);
  EXPECT_EQ(limit.admit("noisy", t0 + std::chrono::seconds(2)), v::held);
  EXPECT_EQ(limit.admit("calm", t0 + std::chrono::seconds(2)), v::admitted);
  EXPECT_THAT(limit.held(), ElementsAre("noisy"));
  // A new minute is no release.
  EXPECT_EQ(limit.admit("noisy", t0 + std::chrono::hours(2)), v::held);
  // release tells whether there was a hold to end: calm was admitted but never held, and noisy can
  // be released only once.
  EXPECT_FALSE(limit.release("calm"));
  EXPECT_TRUE(limit.release("noisy"));
  EXPECT_FALSE(limit.release("noisy"));
  EXPECT_THAT(limit.held(), IsEmpty());
  // Released, it starts a window afresh: the two before the hold do not count against it.
  const auto t1 = t0 + std::chrono::hours(2) + std::chrono::seconds(1);
  EXPECT_EQ(limit.admit("noisy", t1), v::admitted);
  EXPECT_EQ(limit.admit("noisy", t1), v::admitted);
  EXPECT_EQ(limit.admit("noisy", t1), v::held_now);
  // As a restart finds them in share.held.
  EXPECT_TRUE(limit.hold("calm"));
  EXPECT_FALSE(limit.hold("calm"));
  EXPECT_EQ(limit.admit("calm", t1), v::held);
  // The names come sorted: noisy was held before calm here.
  EXPECT_THAT(limit.held(), ElementsAre("calm", "noisy"));
}

// The length is checked as text: only "0" makes a lift, so "00" and "-0" are refused although
// their value is zero. The address is made canonical as for a ban, and the shell fragments fail
// because they are no addresses.
TEST(ShareWire, ALiftIsTakenWithASoundAddressAndALengthOfZeroOnly) {
  using quorvan::share::wire::accept_lift;
  struct {
    std::string address, seconds, origin, reason;
    const char* taken;
  } cases[] = {
      {"2001:DB8::1", "0", "web1", "unban --everywhere", "2001:db8::1"},
      {"192.0.2.77/24", "0", "web1", "", "192.0.2.0/24"},
      {"192.0.2.7", "60", "web1", "r", nullptr},
      {"192.0.2.7", "", "web1", "r", nullptr},
      {"192.0.2.7", "00", "web1", "r", nullptr},
      {"192.0.2.7", "-0", "web1", "r", nullptr},
      {"192.0.2.300", "0", "web1", "r", nullptr},
      {"$(reboot)", "0", "web1", "r", nullptr},
      {"192.0.2.7; rm -rf /", "0", "web1", "r", nullptr},
      {std::string(100000, '1'), "0", "web1", "r", nullptr},
      {"192.0.2.7", "0", "", "r", nullptr},
      {"192.0.2.7", "0", "web1", std::string(256, 'r'), nullptr},
  };
  for (const auto& c : cases) {
    const auto got = accept_lift(c.address, c.seconds, c.origin, c.reason);
    const std::string why = got.cause();
    if (c.taken) {
      ASSERT_TRUE(got) << c.address << ": " << why;
      EXPECT_EQ(got->address, c.taken);
      EXPECT_TRUE(got->lift);
      EXPECT_EQ(got->seconds, 0u);
    } else {
      EXPECT_FALSE(got) << c.address.substr(0, 40) << " " << c.seconds;
      EXPECT_THAT(why, testing::Not(IsEmpty()));
      EXPECT_LT(why.size(), 200u) << "a peer's text is quoted in part only";
    }
  }
  // And a ban is no lift: a length of 0 stays refused where lifts are not known.
  EXPECT_FALSE(accept("192.0.2.7", "0", "web1", "r", 86400));
  // Each character with a meaning in a glob gets a backslash before it, the backslash included.
  // Half of those written here are C++ escapes: a*b comes out as a\*b.
  EXPECT_EQ(quorvan::share::wire::glob_escaped("a*b?[c]\\d"), "a\\*b\\?\\[c\\]\\\\d");
}

TEST(ShareWire, TheStateFilesGiveBackWhatWasWrittenAndNothingUnsound) {
  using quorvan::share::shared_ban;
  using quorvan::share::wire::spooled;
  namespace wire = quorvan::share::wire;
  const std::int64_t made = 1700000000000;
  const std::vector<spooled> bans = {
      {shared_ban{"192.0.2.1", 600, "", "sshd sshd-failed-password"}, made},
      {shared_ban{"2001:db8::/48", 0, "", "unban everywhere", true}, made},
      {shared_ban{"192.0.2.2", 60, "", ""}, made},
  };
  const std::string text = wire::spool_text(bans);
  // Read back 100 seconds later: the first is cut by them, the lift stays, the third ended.
  std::size_t expired = 0;
  std::vector<std::string> problems;
  // made + 100000 is in milliseconds, 100 seconds on: 600 - 100 leaves 500, while 60 is used up
  // and counted in expired. The lift's length is 0 by rule and must not be taken for an ended ban.
  auto back = wire::parse_spool(text, made + 100000, 10, 86400, &expired, &problems);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_EQ(expired, 1u);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].ban.address, "192.0.2.1");
  EXPECT_EQ(back[0].ban.seconds, 500u);
  EXPECT_EQ(back[0].ban.reason, "sshd sshd-failed-password");
  // The shortened length counts from the time of reading, so made_ms moves too; with the old time,
  // a second round through the file would take off the same 100 seconds again.
  EXPECT_EQ(back[0].made_ms, made + 100000);
  EXPECT_TRUE(back[1].ban.lift);
  EXPECT_EQ(back[1].ban.address, "2001:db8::/48");
  // A clock set back cuts nothing; the limit keeps the newest.
  back = wire::parse_spool(text, made - 5000, 1, 86400, nullptr, nullptr);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ban.address, "192.0.2.2");
  EXPECT_EQ(back[0].ban.seconds, 60u);

  // What another hand (or a torn disk) may have left: sound lines are taken, the rest named.
  const std::string spool_lines[] = {
      "x 60 ban 192.0.2.3 r",          "0 60 ban 192.0.2.3 r",
      "1700000000000 60 ban 192.0.2.300 r", "1700000000000 60 lift 192.0.2.3 r",
      "1700000000000 0 ban 192.0.2.3 r", "1700000000000 60 bam 192.0.2.3 r",
      "1700000000000 60 ban $(reboot) r", "1700000000000 99999999999 ban 192.0.2.3 r",
      "1700000000000 60 ban 192.0.2.3",  "1700000000000 60 ban 192.0.2.3 " + std::string(300, 'r'),
      std::string(5000, '\x01'),      "",
  };
  std::string bad = "thornwall share.spool 1\n";
  for (const auto& l : spool_lines) bad += l + "\n";
  // A sound line behind all the bad ones shows that reading goes on to the end; its \xff, which is
  // not valid UTF-8, does not spoil it.
  bad += "1700000000000 60 ban 192.0.2.4 fine \xff bytes\n";
  problems.clear();
  back = wire::parse_spool(bad, made, 100, 86400, nullptr, &problems);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ban.address, "192.0.2.4");
  ASSERT_FALSE(problems.empty());
  EXPECT_THAT(problems.back(), HasSubstr("more lines like them"));
  // The messages must carry no control characters, though one line of the file has 5000 of them:
  // cleaning a message again changes nothing.
  for (const auto& p : problems) EXPECT_EQ(wire::without_controls(p), p);
  problems.clear();
  // Without the heading line nothing is read, and one problem is given for the whole text.
  EXPECT_THAT(wire::parse_spool("192.0.2.1 60\n", made, 100, 86400, nullptr, &problems), IsEmpty());
  EXPECT_THAT(problems, ElementsAre(HasSubstr("not a spool")));

  // Names come back sorted, not in the order written: the blank in "web 2" sorts before the 1 in
  // "web1".
  EXPECT_THAT(wire::parse_held(wire::held_text({"web1", "web 2"}), nullptr),
              ElementsAre("web 2", "web1"));
  problems.clear();
  // Only web1 and web3 are kept: the other lines are blank, hold an escape, are too long or repeat
  // web1. The last line needs no line end.
  EXPECT_THAT(wire::parse_held("thornwall share.held 1\nweb1\n\nweb\x1b[2J\n" +
                                   std::string(300, 'o') + "\nweb1\nweb3",
                               &problems),
              ElementsAre("web1", "web3"));
  EXPECT_EQ(problems.size(), 3u);
  for (const auto& p : problems) EXPECT_EQ(wire::without_controls(p), p);
  EXPECT_THAT(wire::parse_held("web1\nweb2\n", nullptr), IsEmpty());
  // The length is given because the text holds a NUL, at which a plain literal would end. 28 is 23
  // for the heading line, the NUL and the 4 letters of web1; a name with a NUL is not taken.
  EXPECT_THAT(wire::parse_held(std::string("thornwall share.held 1\n\0web1\n", 28), nullptr), IsEmpty());
}

}  // namespace
