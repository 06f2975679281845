// Signed entries: what a signature covers, the age bound, the replay guard, the key file's
// checks; and against a redis-server of the test's own, that hosts of one key share as before
// while whatever is written without the key, with another, altered, or added again is refused
// and counted, and that hosts without a key still share unsigned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/share/redis_server.hpp"
#include "share/failures.hpp"
#include "share/share.hpp"
#include "share/sign.hpp"

namespace {

namespace sign = quorvan::share::sign;
using quorvan::share::client;
using quorvan::share::options;
using quorvan::share::parse_endpoint;
using quorvan::share::shared_ban;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using thornwall_tests::redis_peek;
using thornwall_tests::redis_server;
using thornwall_tests::TempDir;

// Exactly 32 bytes. The key file tests write it with a trailing newline, and later tests search
// causes, logs and Redis replies for this text to show that it does not leak.
const std::string fleet_key = "a fleet secret of 32 bytes, say!";

// The signed values go in a fixed order: address, seconds, origin, reason, time. Each row of the
// table changes one thing against the base signature, so a failure names the part that is no
// longer covered.
TEST(ShareSign, ASignatureCoversEachFieldItsPlaceAndTheKind) {
  const std::string base = sign::signature(fleet_key, "ban", {"192.0.2.7", "600", "web1", "r", "5"});
  // The length is fixed at 64 characters, which the truncated and all-zero signatures at the end
  // of this test rely on.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_TRUE(sign::holds(fleet_key, base, "ban", {"192.0.2.7", "600", "web1", "r", "5"}));
  struct {
    const char* what;
    std::string key, kind;
    std::vector<std::string> fields;
  } altered[] = {
      {"another key", "another fleet secret of 32 bytes", "ban", {"192.0.2.7", "600", "web1", "r", "5"}},
      {"a lift for a ban", fleet_key, "lift", {"192.0.2.7", "600", "web1", "r", "5"}},
      {"the address", fleet_key, "ban", {"192.0.2.8", "600", "web1", "r", "5"}},
      {"the length", fleet_key, "ban", {"192.0.2.7", "6000", "web1", "r", "5"}},
      {"the origin", fleet_key, "ban", {"192.0.2.7", "600", "web2", "r", "5"}},
      {"the reason", fleet_key, "ban", {"192.0.2.7", "600", "web1", "R", "5"}},
      {"the time", fleet_key, "ban", {"192.0.2.7", "600", "web1", "r", "6"}},
      // A byte moved from one field to the next: the lengths in front tell them apart.
      {"a field's edge", fleet_key, "ban", {"192.0.2.7", "600", "web1r", "", "5"}},
  };
  for (const auto& a : altered) {
    // Each row must carry five fields, since f[0] to f[4] are read without a bounds check.
    const auto& f = a.fields;
    EXPECT_FALSE(sign::holds(a.key, base, a.kind, {f[0], f[1], f[2], f[3], f[4]})) << a.what;
    EXPECT_NE(sign::signature(a.key, a.kind, {f[0], f[1], f[2], f[3], f[4]}), base) << a.what;
  }
  // Three malformed signatures over unaltered fields: none at all, one cut short by a character,
  // and one of the right length but the wrong content.
  EXPECT_FALSE(sign::holds(fleet_key, "", "ban", {"192.0.2.7", "600", "web1", "r", "5"}));
  EXPECT_FALSE(sign::holds(fleet_key, base.substr(0, 63), "ban", {"192.0.2.7", "600", "web1", "r", "5"}));
  EXPECT_FALSE(sign::holds(fleet_key, std::string(64, '0'), "ban", {"192.0.2.7", "600", "web1", "r", "5"}));
}

// outside() gets the signed time, the time in the stream id and the bound, all in milliseconds,
// and returns an empty string for an acceptable entry or else the cause.
TEST(ShareSign, AnEntryOutsideTheAgeBoundOfItsStreamIdIsRefused) {
  const std::uint64_t bound = 600000, id = 1'800'000'000'000;
  EXPECT_EQ(sign::outside(id - 5, id, bound), "");
  // The bound is inclusive: an entry signed exactly 600000 ms before its id is taken, and one
  // signed 600001 ms before it is refused below.
  EXPECT_EQ(sign::outside(id - bound, id, bound), "");
  EXPECT_EQ(sign::outside(id + 2000, id, bound), "");  // Redis's clock went back a little
  EXPECT_THAT(sign::outside(id - bound - 1, id, bound), HasSubstr("replayed"));
  EXPECT_THAT(sign::outside(id + bound + 1, id, bound), HasSubstr("after it was added"));
}

// The guard spans 1000 ms and holds at most 3 signatures. first() takes the signature, the time it
// was signed and the current time, and is true only if the entry may be applied.
TEST(ShareSign, TheReplayGuardRefusesASignatureSeenWithinTheBoundAndForgetsOlderOnes) {
  sign::replay_guard guard(1000, 3);
  EXPECT_TRUE(guard.first("a", 100, 100));
  EXPECT_FALSE(guard.first("a", 100, 200));
  EXPECT_TRUE(guard.first("b", 250, 200));
  // Past the bound "a" is forgotten: outside() refuses it by then.
  EXPECT_TRUE(guard.first("c", 1200, 1200));
  // At time 1200 the span reaches back to 200, so "a", signed at 100, is gone, while "b", signed
  // at 250, stays beside "c".
  EXPECT_EQ(guard.size(), 2u);
  // Full, the oldest goes and the span narrows: nothing signed at or before it is taken.
  EXPECT_TRUE(guard.first("d", 1201, 1201));
  EXPECT_TRUE(guard.first("e", 1202, 1202));
  // "b", "c" and "d" filled the guard, so taking "e" pushed out "b", the oldest, and the count
  // stays at 3.
  EXPECT_EQ(guard.size(), 3u);
  // This signature is new and 250 is still inside the span, which reaches back to 202. It is
  // refused because "b", signed at 250, was pushed out: the guard can no longer tell a repeat from
  // that time or earlier.
  EXPECT_FALSE(guard.first("b-again", 250, 1202));
  // Narrowing the span does not block newer entries. "c", signed at 1200, makes room for this one.
  EXPECT_TRUE(guard.first("f", 1203, 1203));
}

TEST(ShareSign, TheKeyFileIsRefusedWhenOthersMayReadItOrItIsShortAndNeverQuoted) {
  TempDir dir;
  options o;
  // No key file configured is a success with an empty key, not an error; that is how a host shares
  // unsigned.
  EXPECT_EQ(*sign::read_key(o), "");
  o.key_file = dir.file("key");
  thornwall_tests::write_file(o.key_file, fleet_key + "\n");
  ::chmod(o.key_file.c_str(), 0600);
  ASSERT_TRUE(sign::read_key(o)) << sign::read_key(o).cause();
  // The newline that ends the file is not part of the key. If it were, hosts whose files differ
  // only in that newline could not verify each other.
  EXPECT_EQ(*sign::read_key(o), fleet_key);
  EXPECT_THAT(quorvan::share::check(o), IsEmpty());

  ::chmod(o.key_file.c_str(), 0640);
  EXPECT_THAT(sign::read_key(o).cause(), HasSubstr("may be read by its group or others (mode 0640)"));
  ::chmod(o.key_file.c_str(), 0604);
  // The same refusal has to come out of the configuration check, as one problem that names the
  // option and does not quote the key.
  auto problems = quorvan::share::check(o);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], HasSubstr("share.key_file: "));
  EXPECT_THAT(problems[0], Not(HasSubstr(fleet_key)));

  // Five bytes before the newline. The mode is put back to 0600 afterwards, so that the length and
  // not the permissions is what gets refused.
  thornwall_tests::write_file(o.key_file, "short\n");
  ::chmod(o.key_file.c_str(), 0600);
  EXPECT_THAT(sign::read_key(o).cause(), HasSubstr("fewer than 16 bytes"));
  // The file's content is the word "short", so the cause must not use that word even as a
  // description, or this check fails.
  EXPECT_THAT(sign::read_key(o).cause(), Not(HasSubstr("short")));
  o.key_file = dir.file("none");
  EXPECT_THAT(sign::read_key(o).cause(), HasSubstr("cannot read"));
}

// The warning depends on the transport and on whether a key file is set: a unix socket gives none,
// a TCP address without a key gives one.
TEST(ShareSign, SharingOverTcpWithoutAKeyIsWarnedOf) {
  options o;
  o.redis = *parse_endpoint("/run/redis.sock", true);
  EXPECT_THAT(quorvan::share::warnings(o), IsEmpty());
  o.redis = *parse_endpoint("10.0.0.5:6379", true);
  ASSERT_EQ(quorvan::share::warnings(o).size(), 1u);
  EXPECT_THAT(quorvan::share::warnings(o)[0], HasSubstr("set key_file"));
  // The test does not create this file; having the option set is enough to end the warning.
  o.key_file = "/etc/thornwall/fleet.key";
  EXPECT_THAT(quorvan::share::warnings(o), IsEmpty());
  o.key_file.clear();
  // With redis unset, a sentinel's TCP address alone must still bring the warning.
  o.redis.reset();
  o.sentinels = {*parse_endpoint("10.0.0.6:26379", false)};
  EXPECT_EQ(quorvan::share::warnings(o).size(), 1u);
}

TEST(ShareFailures, AFleetFailureIsTakenOnlyWithABannableKeyAndATime) {
  struct {
    std::string key, watch, pattern, origin, when;
    const char* taken;  // the canonical key, or nullptr: refused
  } cases[] = {
      {"2001:DB8::7", "sshd", "sshd sshd-failed-password", "web1", "1800000000", "2001:db8::7"},
      {"192.0.2.9/24", "sshd", "p", "web1", "1", "192.0.2.0/24"},
      {"0.0.0.0/0", "sshd", "p", "web1", "1800000000", nullptr},
      {"not-an-address", "sshd", "p", "web1", "1800000000", nullptr},
      {"192.0.2.7", "sshd", "p", "", "1800000000", nullptr},
      {"192.0.2.7", std::string(256, 'w'), "p", "web1", "1800000000", nullptr},
      {"192.0.2.7", "sshd", std::string(256, 'p'), "web1", "1800000000", nullptr},
      {"192.0.2.7", "sshd", "p", "web1", "0", nullptr},
      {"192.0.2.7", "sshd", "p", "web1", "-5", nullptr},
      {"192.0.2.7", "sshd", "p", "web1", "soon", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = quorvan::share::accept_failure(c.key, c.watch, c.pattern, c.origin, c.when);
    if (c.taken) {
      // Has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.key << ": " << got.cause();
      EXPECT_EQ(got->key, c.taken);
    } else {
      EXPECT_FALSE(got) << c.key << " " << c.when;
      EXPECT_LT(got.cause().size(), 200u) << "a peer's text is quoted in part only";
    }
  }
  // Control characters are removed and the rest kept, so a peer's newline or escape byte does not
  // get the failure refused, but does not reach the watch or pattern either.
  const auto cleaned = quorvan::share::accept_failure("192.0.2.7", "ss\nhd", "p\x1b", "web1", "9");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->watch, "sshd");
  EXPECT_EQ(cleaned->pattern, "p");
  EXPECT_EQ(cleaned->when, 9);
}

// --- against Redis ---------------------------------------------------------------------------

#define NEED_REDIS()                                                                     \
  if (thornwall_tests::redis_server_program().empty())                                   \
  GTEST_SKIP() << "skipped: redis-server is not installed (scripts/deps.sh installs it)"

// Polls every 5 ms for up to 20 seconds. The condition is tried before the deadline is looked at,
// so one that already holds returns without sleeping. It runs on the test's thread, so what it
// reads from a host must go through that host's locked accessors.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A client together with a record of the bans and log lines it hands to its callbacks. The
// callbacks capture this, so a host must stay where it was built; its mutex already rules out
// copying and moving.
class host {
 public:
  // Returns the cause of a failed start, or an empty string on success, which is what the tests
  // compare with.
  std::string start(const options& o) {
    return client_
        .start(
            o,
            [this](const shared_ban& b) {
              std::lock_guard lock(mutex_);
              got_.push_back(b);
              return true;
            },
            [this](const std::string& line) {
              std::lock_guard lock(mutex_);
              log_ += line + "\n";
            })
        .cause();
  }
  client& c() { return client_; }
  // Returns a copy made under the lock, so callers can walk the list while the client goes on
  // adding to it.
  std::vector<shared_ban> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // Goes through got() and must not lock the mutex itself, as std::mutex cannot be locked twice by
  // one thread. It compares addresses only, so a lift of the address counts as well as a ban.
  bool has(const std::string& address) {
    for (const auto& b : got()) {
      if (b.address == address) return true;
    }
    return false;
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::vector<shared_ban> got_;
  std::string log_;
  // Declared last and therefore destroyed first, while the mutex, list and log that its callbacks
  // use still exist.
  client client_;
};

class ShareSigned : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and GoogleTest then leaves out the test body, so no test here
    // runs without a server.
    NEED_REDIS();
    std::string why;
    ASSERT_TRUE(redis.start(&why)) << why;
    key_file = dir.file("fleet.key");
    thornwall_tests::write_file(key_file, fleet_key + "\n");
    ::chmod(key_file.c_str(), 0600);
  }
  // Without the key the options differ only in key_file staying empty, so both kinds of host meet
  // on the same server.
  options options_for(const std::string& name, bool with_key = true) {
    options o;
    o.redis = *parse_endpoint(redis.address(), true);
    o.host_name = name;
    if (with_key) o.key_file = key_file;
    return o;
  }
  // The fields of the stream's newest entry, names and values in turn.
  std::vector<std::string> newest(redis_peek& peek) {
    // The script unwraps the reply on the server: entry 1, then its second item, the field list.
    // That leaves a flat array, which matters because command() joins only one level. The stream
    // must not be empty, or the indexing fails.
    const std::string text = peek.command(
        {"EVAL", "return redis.call('XREVRANGE', KEYS[1], '+', '-', 'COUNT', 1)[1][2]", "1",
         "thornwall:bans"});
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
      const auto nl = text.find('\n', from);
      // On the last piece nl is npos, and substr cuts the huge length down to the end of the text.
      // "sig\nab" gives "sig" and then "ab". A value that itself contained a newline would be
      // split in two.
      out.push_back(text.substr(from, nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    return out;
  }
  TempDir dir;
  std::string key_file;
  redis_server redis;
};

// The "*" has Redis assign a new id, so even an old entry added again looks new by its id; only
// the signed time and the signature can give it away.
std::string add(redis_peek& peek, const std::vector<std::string>& fields) {
  std::vector<std::string> args{"XADD", "thornwall:bans", "*"};
  args.insert(args.end(), fields.begin(), fields.end());
  return peek.command(args);
}

// Builds an entry as a host holding the given key would write it, with the reason fixed to "r".
// Tests rely on the layout: the address value is at index 1, the seconds value at index 3, and the
// signature pair comes last.
std::vector<std::string> signed_fields(const std::string& key, const char* kind,
                                       const std::string& address, const std::string& seconds,
                                       const std::string& origin, std::uint64_t at) {
  const std::string at_text = std::to_string(at);
  std::vector<std::string> f{"address", address, "seconds", seconds, "origin", origin,
                             "reason",  "r",     "at",      at_text};
  if (std::string(kind) == "lift") f.insert(f.end(), {"lift", "1"});
  // Only the values are signed, in the order the signature expects. The lift pair is not among
  // them; the kind passed in is what ties the signature to a ban or a lift.
  f.insert(f.end(), {"sig", sign::signature(key, kind, {address, seconds, origin, "r", at_text})});
  return f;
}

TEST_F(ShareSigned, HostsOfOneKeyShareBansLiftsAndCatchUpWhileForgedEntriesAreRefused) {
  host web1, web2;
  ASSERT_EQ(web1.start(options_for("web1")), "");
  ASSERT_EQ(web2.start(options_for("web2")), "");
  // Both hosts are connected before anything is published, so the ban has to travel between two
  // running hosts.
  ASSERT_TRUE(eventually([&] { return web1.c().figures_now().connected && web2.c().figures_now().connected; }));
  ASSERT_TRUE(web1.c().publish({"192.0.2.7", 600, "", "sshd"}));
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.7"); })) << web2.log();
  redis_peek peek(redis);
  // What web1 wrote is signed, and its key is nowhere in Redis.
  const std::vector<std::string> sent = newest(peek);
  EXPECT_THAT(sent, testing::Contains("sig"));
  EXPECT_THAT(sent, testing::Contains("at"));
  EXPECT_THAT(peek.command({"XRANGE", "thornwall:bans", "-", "+"}), Not(HasSubstr(fleet_key)));
  EXPECT_THAT(peek.command({"ZRANGE", "thornwall:in_force", "0", "-1"}), Not(HasSubstr(fleet_key)));

  // Forgeries: none is applied, each is counted, and a sound entry after them still is.
  const std::uint64_t now = static_cast<std::uint64_t>(peek.now_ms());
  const std::string wrong_key = "not the fleet's key, 32 bytes...";
  std::vector<std::string> altered = signed_fields(fleet_key, "ban", "192.0.2.20", "600", "web1", now);
  altered[1] = "192.0.2.21";
  std::vector<std::string> lengthened = signed_fields(fleet_key, "ban", "192.0.2.22", "600", "web1", now);
  lengthened[3] = "86400";
  // Signed as a ban and then given the lift pair. The fields all match what was signed, so only
  // the kind can expose it. The pair goes in before the last two elements to keep the signature at
  // the end, as in a real lift.
  std::vector<std::string> as_lift = signed_fields(fleet_key, "ban", "192.0.2.7", "0", "web1", now);
  as_lift.insert(as_lift.end() - 2, {"lift", "1"});
  const std::vector<std::vector<std::string>> forged = {
      {"address", "192.0.2.10", "seconds", "600", "origin", "web1", "reason", "r"},
      {"address", "192.0.2.7", "seconds", "0", "origin", "web1", "reason", "r", "lift", "1"},
      signed_fields(wrong_key, "ban", "192.0.2.11", "600", "web1", now),
      signed_fields(wrong_key, "lift", "192.0.2.7", "0", "web1", now),
      altered,
      lengthened,
      as_lift,
      // Signed long ago: as if captured then and added again now.
      signed_fields(fleet_key, "ban", "192.0.2.12", "600", "web1", now - 11 * 60 * 1000),
      // web1's own entry, added again as it was.
      sent,
  };
  for (const auto& f : forged) add(peek, f);
  // Added last on purpose: a stream keeps its order, so once web2 has this ban it has already
  // dealt with every forgery, and the counts below need no waiting.
  add(peek, signed_fields(fleet_key, "ban", "192.0.2.30", "600", "web1", now));
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.30"); })) << web2.log();
  EXPECT_EQ(web2.got().size(), 2u) << web2.log();
  EXPECT_EQ(web2.c().figures_now().refused, forged.size()) << web2.log();
  EXPECT_EQ(web2.c().figures_now().skipped, 0u);
  EXPECT_THAT(web2.log(), HasSubstr("no signature"));
  EXPECT_THAT(web2.log(), Not(HasSubstr(fleet_key)));

  // A lift of the fleet's travels; and a host that starts now catches up with what is in force,
  // refusing a member planted in the set without the key.
  peek.command({"ZADD", "thornwall:in_force", std::to_string(now + 600000),
                "web1\n192.0.2.40\nplanted"});
  // This member carries a fourth line of the right length for a signature but with the wrong
  // content, where the one before it has none. The score is the end of the ban, ten minutes ahead
  // in milliseconds.
  peek.command({"ZADD", "thornwall:in_force", std::to_string(now + 600000),
                "web1\n192.0.2.41\nplanted\n" + std::string(64, 'a')});
  host web3;
  ASSERT_EQ(web3.start(options_for("web3")), "");
  ASSERT_TRUE(eventually([&] { return web3.has("192.0.2.7"); })) << web3.log();
  // Exactly the two planted members: the forged stream entries from before web3 started do not
  // count against it.
  ASSERT_TRUE(eventually([&] { return web3.c().figures_now().refused == 2; })) << web3.log();
  EXPECT_FALSE(web3.has("192.0.2.40"));
  EXPECT_FALSE(web3.has("192.0.2.41"));
  ASSERT_TRUE(web1.c().publish({"192.0.2.7", 0, "", "unban", true}));
  // has() would be true at once here, since web2 already holds the ban of this address, so the
  // lift flag must be looked at.
  ASSERT_TRUE(eventually([&] {
    for (const auto& b : web2.got()) {
      if (b.lift && b.address == "192.0.2.7") return true;
    }
    return false;
  })) << web2.log();
}

TEST_F(ShareSigned, HostsWithoutAKeyShareUnsignedAsBefore) {
  host web1, web2;
  ASSERT_EQ(web1.start(options_for("web1", false)), "");
  ASSERT_EQ(web2.start(options_for("web2", false)), "");
  ASSERT_TRUE(web1.c().publish({"192.0.2.7", 600, "", "sshd"}));
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.7"); })) << web2.log();
  redis_peek peek(redis);
  EXPECT_THAT(newest(peek), Not(testing::Contains("sig")));
  EXPECT_EQ(web2.c().figures_now().refused, 0u);
  // And a host without a key takes a keyed host's entries, signature and all, for what they say.
  host keyed;
  ASSERT_EQ(keyed.start(options_for("web9")), "");
  ASSERT_TRUE(eventually([&] { return keyed.c().figures_now().connected; }));
  ASSERT_TRUE(keyed.c().publish({"192.0.2.8", 600, "", "sshd"}));
  ASSERT_TRUE(eventually([&] { return web2.has("192.0.2.8"); })) << web2.log();
  host late;
  ASSERT_EQ(late.start(options_for("web4", false)), "");
  // The late host needs both bans, one written unsigned and one by the keyed host, so it has to
  // read both forms.
  ASSERT_TRUE(eventually([&] { return late.has("192.0.2.8") && late.has("192.0.2.7"); })) << late.log();
  // Both bans were published with this reason, so the check holds whichever came first.
  EXPECT_EQ(late.got()[0].reason, "sshd");
}

}  // namespace
