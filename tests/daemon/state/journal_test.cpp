// The journal as the daemon's restarts and crashes see it: what a replay gives back.
#include "state/journal.hpp"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_sudo.hpp"

namespace {

using quorvan::_fail;
using quorvan::decider;
using quorvan::decision;
using quorvan::policy;
using quorvan::state::journal;
using quorvan::state::recovered;
using quorvan::state::replay;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

const policy rules = policy::basic(600, 3, 3600);  // ten-minute window, three failures ban, one-hour bans
constexpr std::time_t t0 = 1'766'400'000;

// A journal's text without its form line and its lines' checksums: the records alone.
std::string bodies(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto feed = text.find('\n', at);
    std::string line = text.substr(at, feed - at);
    at = feed == std::string::npos ? text.size() : feed + 1;
    line = line.substr(0, line.rfind('\t'));
    if (line != "V 2") out += line + "\n";
  }
  return out;
}

std::unique_ptr<journal> open_at(const TempDir& dir, std::time_t now, recovered& out) {
  auto opened = journal::open(dir.path(), rules, now, out);
  EXPECT_TRUE(opened) << opened.cause();
  if (!opened) return nullptr;
  auto j = std::move(*opened);
  return j;
}

TEST(Journal, TwoFailuresBeforeAStopAreStillCountedAfterIt) {
  TempDir dir;
  recovered state;
  {
    auto j = open_at(dir, t0, state);
    EXPECT_THAT(state.records, IsEmpty());
    ASSERT_TRUE(j->failure("192.0.2.7", t0 + 10, "file /var/log/auth.log", "2049 77 100"));
    ASSERT_TRUE(j->failure("192.0.2.7", t0 + 20, "file /var/log/auth.log", "2049 77 200"));
  }
  auto j = open_at(dir, t0 + 300, state);
  ASSERT_EQ(state.records.count("192.0.2.7"), 1u);
  EXPECT_EQ(state.records["192.0.2.7"].first_fail, t0 + 10);  // not stretched by the downtime
  EXPECT_EQ(state.records["192.0.2.7"].fail_count, 2u);
  EXPECT_THAT(state.positions, ElementsAre(Pair("file /var/log/auth.log", "2049 77 200")));
  EXPECT_THAT(state.bans_not_made, IsEmpty());
}

TEST(Journal, AReplayFollowsTheEnginesRules) {
  struct entry {
    const char* lines;
    const char* address;
    std::uint32_t count;  // 0: no record
    bool ban_owed;
  };
  const std::string a = "192.0.2.7";
  const entry cases[] = {
      // The third failure reached the limit and its ban was made: nothing left.
      {"F 192.0.2.7 1000\nF 192.0.2.7 1100\nF 192.0.2.7 1200\nB 192.0.2.7\nE\n", "192.0.2.7", 0, false},
      // A crash between the failure that reached the limit and its ban: the ban is owed.
      {"F 192.0.2.7 1000\nE\nF 192.0.2.7 1100\nE\nF 192.0.2.7 1200\nE\n", "192.0.2.7", 0, true},
      // A group without its commit line was cut by a crash and never happened.
      {"F 192.0.2.7 1000\nE\nF 192.0.2.7 1100\n", "192.0.2.7", 1, false},
      {"F 192.0.2.7 1000\nE\nF 192.0.2.7 11", "192.0.2.7", 1, false},
      // A window that ran out before the next failure: that failure opens a new one.
      {"F 192.0.2.7 1000\nF 192.0.2.7 1100\nF 192.0.2.7 1700\nE\n", "192.0.2.7", 1, false},
      // Forgotten.
      {"F 192.0.2.7 1000\nF 192.0.2.7 1100\nX 192.0.2.7\nE\n", "192.0.2.7", 0, false},
      // The short form, and junk around it.
      {"R 192.0.2.7 1000 2\nR bad\nZ what\nF 192.0.2.7 x\nF  1000\n\nE\n", "192.0.2.7", 2, false},
      {"N 192.0.2.7\nE\n", "192.0.2.7", 0, true},
  };
  for (const auto& c : cases) {
    recovered state = replay(c.lines, rules, 1300);
    const auto it = state.records.find(c.address);
    EXPECT_EQ(it == state.records.end() ? 0u : it->second.fail_count, c.count) << c.lines;
    EXPECT_EQ(state.bans_not_made.size(), c.ban_owed ? 1u : 0u) << c.lines;
  }
  // A replay sweeps nothing past the journal's last record: the window a backlog's failure at
  // 1620 would find ended is ended by that failure's own attempt, and one at 1619 completes it.
  EXPECT_EQ(replay("F 192.0.2.7 1000\nE\n", rules, 1620).records.size(), 1u);
  EXPECT_EQ(replay("F 192.0.2.7 1000\nE\n", rules, 1619).records.size(), 1u);
}

TEST(Journal, AnOwedBanIsAskedForUntilItIsMadeAndTheFileIsRewrittenShort) {
  TempDir dir;
  std::string noisy;
  for (int i = 0; i < 200; ++i) noisy += "P file%20a " + std::to_string(i) + "\nE\n";
  noisy += "F 192.0.2.7 1000\nF 192.0.2.7 1001\nF 192.0.2.7 1002\nE\nF 198.51.100.1 1003\nE\n";
  write_file(dir.file("failures.journal"), noisy);
  recovered state;
  {
    auto j = open_at(dir, 1100, state);
    EXPECT_THAT(state.bans_not_made, ElementsAre("192.0.2.7"));
    EXPECT_THAT(state.positions, ElementsAre(Pair("file a", "199")));
    EXPECT_EQ(bodies(read_file(dir.file("failures.journal"))),
              "R 198.51.100.1 1003 1\nP file%20a 199\nN 192.0.2.7\nE\n");
  }
  {
    auto j = open_at(dir, 1100, state);
    EXPECT_THAT(state.bans_not_made, ElementsAre("192.0.2.7"));  // not yet made
    ASSERT_TRUE(j->decided(decision{decision::kind::ban, "192.0.2.7", 1100, 4740}));
  }
  open_at(dir, 1100, state);
  EXPECT_THAT(state.bans_not_made, IsEmpty());
  EXPECT_EQ(state.records.size(), 1u);
  ASSERT_EQ(state.bans.count("192.0.2.7"), 1u);
  EXPECT_EQ(state.bans["192.0.2.7"].term.expires, 4740);
  EXPECT_FALSE(state.bans["192.0.2.7"].applied) << "the firewall never confirmed it";
}

TEST(Journal, EveryDecisionTheFirewallDidNotConfirmComesBack) {
  struct entry {
    const char* lines;
    bool banned, applied, lift_owed;
  };
  const entry cases[] = {
      {"B 192.0.2.7 1000 4620\nE\n", true, false, false},
      {"B 192.0.2.7 1000 4620\nE\nA 192.0.2.7\nE\n", true, true, false},
      {"B 192.0.2.7 1000 4620\nE\nA 192.0.2.7\nE\nL 192.0.2.7\nE\n", false, false, true},
      {"B 192.0.2.7 1000 4620\nE\nL 192.0.2.7\nE\nD 192.0.2.7\nE\n", false, false, false},
      // A lift, then a new ban that the firewall confirmed: the lift went before it.
      {"L 192.0.2.7\nE\nB 192.0.2.7 2000 5620\nE\nA 192.0.2.7\nE\n", true, true, false},
      // An older version's ban line without times: its ban list holds the ban.
      {"B 192.0.2.7\nE\n", false, false, false},
  };
  for (const auto& c : cases) {
    const recovered state = replay(c.lines, rules, 1300);
    const auto it = state.bans.find("192.0.2.7");
    EXPECT_EQ(it != state.bans.end(), c.banned) << c.lines;
    if (it != state.bans.end()) {
      EXPECT_EQ(it->second.applied, c.applied) << c.lines;
    }
    EXPECT_EQ(state.lifts_not_applied.size(), c.lift_owed ? 1u : 0u) << c.lines;
  }
  // A ban whose time is up stays until the run that reads this lifts it from the firewall.
  EXPECT_EQ(replay("B 192.0.2.7 1000 4620\nE\n", rules, 99999).bans.size(), 1u);
}

TEST(Journal, CompactionCostStaysInProportionToWhatIsAppended) {
  TempDir dir;
  recovered state;
  const std::time_t now = std::time(nullptr);
  // Far more open windows than the compaction step: the short form alone exceeds it.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "F 2001:db8::" + std::to_string(i) + " " + std::to_string(now) + "\n";
  write_file(dir.file("failures.journal"), many + "E\n");
  auto opened = journal::open(dir.path(), rules, now, state, /*compact_above=*/4096);
  ASSERT_TRUE(opened) << opened.cause();
  auto j = std::move(*opened);
  decider live(rules);
  for (const auto& [key, record] : state.records) live.restore_window(key, record);
  const std::size_t short_size = read_file(dir.file("failures.journal")).size();
  ASSERT_GT(short_size, 4096u * 2);
  // A few small appends must not each rewrite the whole file: it only grows.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(j->moved("file a", std::to_string(i)));
    ASSERT_TRUE(j->compact_if_grown(live, {}));
  }
  EXPECT_GT(read_file(dir.file("failures.journal")).size(), short_size);
}

TEST(Journal, SourceNamesWithBlanksAndPositionsWithBlanksComeBackWhole) {
  TempDir dir;
  recovered state;
  {
    auto j = open_at(dir, t0, state);
    ASSERT_TRUE(j->moved("file /var/log/my log%.log", "2049 77 100"));
    ASSERT_TRUE(j->moved("journal ssh.service", "s=abc;i=1f;b=def"));
    ASSERT_TRUE(j->moved("file /var/log/my log%.log", "2049 78 5"));
    ASSERT_TRUE(j->failure("text with blanks", t0, "x", "1"));  // never an address: ignored
  }
  open_at(dir, t0, state);
  EXPECT_THAT(state.positions, ElementsAre(Pair("file /var/log/my log%.log", "2049 78 5"),
                                           Pair("journal ssh.service", "s=abc;i=1f;b=def")));
  EXPECT_THAT(state.records, IsEmpty());
}

TEST(Journal, ASharedBanKeepsTheHostThatMadeItAcrossARewrite) {
  TempDir dir;
  recovered state;
  {
    auto j = open_at(dir, t0, state);
    ASSERT_TRUE(j->decided({decision::kind::ban, "192.0.2.7", t0, t0 + 3600}, "web 1%"));
    ASSERT_TRUE(j->decided({decision::kind::ban, "192.0.2.8", t0, t0 + 3600}));
  }
  open_at(dir, t0 + 1, state);  // replayed and rewritten short
  open_at(dir, t0 + 2, state);  // the short form read back
  ASSERT_EQ(state.bans.size(), 2u);
  EXPECT_EQ(state.bans.at("192.0.2.7").origin, "web 1%");
  EXPECT_EQ(state.bans.at("192.0.2.7").term.expires, t0 + 3600);
  EXPECT_EQ(state.bans.at("192.0.2.8").origin, "");
}

TEST(Journal, ADirectoryThatCannotBeUsedGivesTheCause) {
  TempDir dir;
  write_file(dir.file("plain"), "");
  recovered state;
  const auto opened = journal::open(dir.file("plain/state"), rules, t0, state);
  EXPECT_FALSE(opened);
  EXPECT_EQ(opened.cause(), "cannot make " + dir.file("plain/state") + ": Not a directory");
}

TEST(Journal, AJournalThatGrowsIsRewrittenShortAndKeepsWhatItHolds) {
  TempDir dir;
  recovered state;
  const std::time_t t0 = std::time(nullptr);  // the rewrite drops what is old at the clock's time
  {
    auto opened = journal::open(dir.path(), rules, t0, state, /*compact_above=*/4096);
    ASSERT_TRUE(opened) << opened.cause();
    auto j = std::move(*opened);
    decider live(rules);
    live.attempt("192.0.2.7", t0);
    ASSERT_TRUE(j->failure("192.0.2.7", t0, "file a", "1 2 0"));
    for (int i = 1; i <= 2000; ++i) {
      ASSERT_TRUE(j->moved("file a", "1 2 " + std::to_string(i)));
      ASSERT_TRUE(j->compact_if_grown(live, {}));
    }
    live.attempt("192.0.2.7", t0 + 1);
    ASSERT_TRUE(j->failure("192.0.2.7", t0 + 1, "file a", "1 2 2001"));
    EXPECT_LT(read_file(dir.file("failures.journal")).size(), 4096u + 100u);
  }
  open_at(dir, t0 + 2, state);
  EXPECT_EQ(state.records["192.0.2.7"].fail_count, 2u);
  EXPECT_EQ(state.records["192.0.2.7"].first_fail, t0);
  EXPECT_THAT(state.positions, ElementsAre(Pair("file a", "1 2 2001")));
}

// A rewrite from what the daemon holds says what a replay of everything appended says.
TEST(Journal, ARewriteFromTheLiveStateAgreesWithAReplayOfTheFile) {
  TempDir dir;
  recovered state;
  const std::time_t t0 = std::time(nullptr) - 100;
  policy two_watches = rules;
  two_watches.watches = {"web"};
  auto opened = journal::open(dir.path(), two_watches, t0, state, /*compact_above=*/1);
  ASSERT_TRUE(opened) << opened.cause();
  auto j = std::move(*opened);
  j->hold_failures(true);
  decider live(two_watches);
  // What the centre does: count, then journal what was counted, under one lock.
  auto fail = [&](const std::string& key, std::time_t at, const std::string& watch,
                  const std::string& position, const std::string& connection = {}) {
    const auto d = live.attempt(key, at, nullptr, watch);
    ASSERT_TRUE(j->failure(key, at, "file /var/log/a b.log", position, d ? &*d : nullptr,
                           connection, watch));
  };
  fail("192.0.2.7", t0, "", "1 2 10", "192.0.2.7:50000");
  fail("192.0.2.7", t0 + 1, "web", "1 2 20");
  fail("198.51.100.9", t0 + 2, "", "1 2 30");
  fail("198.51.100.9", t0 + 3, "", "1 2 40");
  fail("198.51.100.9", t0 + 4, "", "1 2 50", "198.51.100.9:40000");  // bans, unconfirmed
  fail("203.0.113.1", t0 + 5, "", "1 2 60");
  fail("203.0.113.1", t0 + 6, "", "1 2 70");
  fail("203.0.113.1", t0 + 7, "", "1 2 80");  // bans, confirmed below
  ASSERT_TRUE(j->applied({decision::kind::ban, "203.0.113.1", t0 + 7, 0}));
  const auto shared = live.ban_as_given("2001:db8::/64", t0 + 8, 600);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(j->decided(*shared, "web-2"));
  ASSERT_TRUE(j->applied(*shared));
  const auto admins = live.ban("192.0.2.200", t0 + 9);
  ASSERT_TRUE(j->decided(*admins));
  const auto lift = live.lift("192.0.2.200", t0 + 10);
  ASSERT_TRUE(j->decided(*lift));  // unconfirmed
  fail("192.0.2.99", t0 + 11, "web", "1 2 90");
  live.forget("192.0.2.99");
  ASSERT_TRUE(j->forgot("192.0.2.99"));
  ASSERT_TRUE(j->moved("journal ssh.service", "s=1;i=2"));
  fail("192.0.2.8", t0 + 12, "", "1 2 100");  // held, then written by the rewrite

  ASSERT_TRUE(j->flush());
  const std::string appended = read_file(dir.file("failures.journal"));
  const auto connections = [&] {
    return std::vector<std::pair<std::string, std::time_t>>{{"192.0.2.7:50000", t0},
                                                            {"198.51.100.9:40000", t0 + 4}};
  };
  const auto compacted = j->compact_if_grown(live, connections);
  ASSERT_TRUE(compacted) << compacted.cause();
  const std::string rewritten = read_file(dir.file("failures.journal"));
  ASSERT_NE(rewritten, appended);
  const std::time_t now = t0 + 100;
  EXPECT_EQ(quorvan::state::render(replay(rewritten, two_watches, now)),
            quorvan::state::render(replay(appended, two_watches, now)));
  // And the journal goes on from its new self.
  fail("192.0.2.8", t0 + 13, "", "1 2 110");
  ASSERT_TRUE(j->flush());
  const recovered after = replay(read_file(dir.file("failures.journal")), two_watches, now);
  EXPECT_EQ(after.records.at("192.0.2.8").fail_count, 2u);
  EXPECT_EQ(after.positions.at("file /var/log/a b.log"), "1 2 110");
}

// The journal's replay gives back what the decider held after the same attempts.
TEST(Journal, AReplayAgreesWithTheDeciderOnTheSameAttempts) {
  const std::vector<std::time_t> times = {1000, 1100, 1700, 1710, 1720, 9000};
  decider live(rules);
  std::string journal;
  for (std::time_t t : times) {
    const auto d = live.attempt("192.0.2.7", t);
    journal += "F 192.0.2.7 " + std::to_string(t) + "\n";
    if (d) journal += "B 192.0.2.7 " + std::to_string(d->at) + " " + std::to_string(d->expires) + "\n";
    journal += "E\n";
  }
  const auto kept = quorvan::state::replay(journal, rules, 9100);
  ASSERT_EQ(kept.bans.count("192.0.2.7"), 1u);
  EXPECT_EQ(kept.bans.at("192.0.2.7").term.expires, live.in_force().at("192.0.2.7").expires);
  ASSERT_EQ(kept.records.count("192.0.2.7"), 1u);
  EXPECT_EQ(kept.records.at("192.0.2.7").fail_count,
            live.open_windows().at("192.0.2.7").fail_count);
}

}  // namespace

namespace damage {

using quorvan::ban_term;

// The journal a run leaves: two bans (one another host's), a window of two failures, a source's
// position.
std::string journal_of_a_run(const TempDir& dir) {
  recovered state;
  {
    auto j = open_at(dir, t0, state);
    EXPECT_TRUE(j->decided({decision::kind::ban, "192.0.2.31", t0, t0 + 3600, 1}));
    EXPECT_TRUE(j->decided({decision::kind::ban, "192.0.2.4", t0 + 1, t0 + 3660, 2}, "web-2"));
    EXPECT_TRUE(j->failure("198.51.100.7", t0 + 10, "file /var/log/auth.log", "2049 77 100"));
    EXPECT_TRUE(j->failure("198.51.100.7", t0 + 20, "file /var/log/auth.log", "2049 77 200"));
  }
  return read_file(dir.file("failures.journal"));
}

// Where the line that begins with start is.
std::size_t line_at(const std::string& text, const std::string& start) {
  const auto at = text.find("\n" + start);
  EXPECT_NE(at, std::string::npos) << start << " in " << text;
  return at + 1;
}

}  // namespace damage

// One damaged byte must not restore a record nobody made, nor lose the records around it.
TEST(Journal, ADamagedRecordIsSkippedAndReportedAndItsNeighboursAreKept) {
  using namespace damage;
  TempDir dir;
  const std::string whole = journal_of_a_run(dir);
  struct entry {
    const char* damage;
    std::function<void(std::string&)> apply;
    bool first_ban, second_ban;
    std::uint32_t failures;
  };
  const std::string ban = "B 192.0.2.31 ", fail = "F 198.51.100.7 " + std::to_string(t0 + 10);
  const entry cases[] = {
      // "192.0.2.31" becomes "192.0.2.3\x01": no such ban may be restored, nor the real one.
      {"a byte of a ban's key", [&](std::string& t) { t[line_at(t, ban) + 11] = '\x01'; }, false,
       true, 2},
      // ... or another valid address, which only the checksum tells apart.
      {"a bit of a ban's key", [&](std::string& t) { t[line_at(t, ban) + 11] ^= 1; }, false, true,
       2},
      {"a digit of a ban's expiry",
       [&](std::string& t) { t[line_at(t, ban) + ban.size() + 13] ^= 4; }, false, true, 2},
      {"a digit of a failure's time",
       [&](std::string& t) { t[line_at(t, fail) + fail.size() - 1] ^= 2; }, true, true, 1},
      {"a ban's line cut short",
       [&](std::string& t) {
         const std::size_t at = line_at(t, ban) + 8;
         t.erase(at, t.find('\n', at) - at);
       },
       false, true, 2},
      {"a line of garbage",
       [&](std::string& t) { t.insert(line_at(t, ban), "\x93garbage\x01 192.0.2.9\t12345678\n"); },
       true, true, 2},
      {"a line without its checksum",
       [&](std::string& t) { t.insert(line_at(t, ban), "B 192.0.2.9 1000 4620\n"); }, true, true,
       2},
  };
  for (const auto& c : cases) {
    std::string text = whole;
    c.apply(text);
    ASSERT_NE(text, whole) << c.damage;
    write_file(dir.file("failures.journal"), text);
    recovered state;
    auto j = open_at(dir, t0 + 30, state);
    EXPECT_EQ(state.damaged_lines, 1u) << c.damage;
    ASSERT_EQ(state.damaged.size(), 1u) << c.damage;
    EXPECT_THAT(state.damaged[0], testing::StartsWith("line ")) << c.damage;
    EXPECT_EQ(read_file(dir.file("failures.journal.damaged")), text) << c.damage;
    EXPECT_EQ(state.bans.count("192.0.2.31"), c.first_ban ? 1u : 0u) << c.damage;
    EXPECT_EQ(state.bans.size(), (c.first_ban ? 1u : 0u) + (c.second_ban ? 1u : 0u)) << c.damage;
    if (c.second_ban) {
      ASSERT_EQ(state.bans.count("192.0.2.4"), 1u) << c.damage;
      EXPECT_EQ(state.bans["192.0.2.4"].term.expires, t0 + 3660) << c.damage;
      EXPECT_EQ(state.bans["192.0.2.4"].term.offence, 2u) << c.damage;
      EXPECT_EQ(state.bans["192.0.2.4"].origin, "web-2") << c.damage;
    }
    EXPECT_EQ(state.records["198.51.100.7"].fail_count, c.failures) << c.damage;
    EXPECT_THAT(state.positions, ElementsAre(Pair("file /var/log/auth.log", "2049 77 200")))
        << c.damage;
    // The rewrite holds only what was restored: read again, nothing is damaged.
    j.reset();
    open_at(dir, t0 + 40, state);
    EXPECT_EQ(state.damaged_lines, 0u) << c.damage;
  }
  // The journal undamaged: everything back, nothing reported.
  write_file(dir.file("failures.journal"), whole);
  recovered state;
  open_at(dir, t0 + 30, state);
  EXPECT_EQ(state.damaged_lines, 0u);
  EXPECT_EQ(state.bans.size(), 2u);
  EXPECT_EQ(state.records["198.51.100.7"].fail_count, 2u);
}

// A journal an older version wrote has no checksums: read as before, but a record with a
// control character or a key that is no address or prefix is never restored.
TEST(Journal, AnOlderVersionsJournalIsReadButNoUnfitRecordIsRestored) {
  struct entry {
    const char* lines;
    const char* key;
    bool banned, damaged;
  };
  const entry cases[] = {
      {"B 192.0.2.8 1000 4620\nE\n", "192.0.2.8", true, false},
      {"B 2001:db8:1:2::/64 1000 4620 2 web-2\nE\n", "2001:db8:1:2::/64", true, false},
      {"B 192.0.2.3\x01 1000 4620\nE\n", "192.0.2.3\x01", false, true},
      {"B not-an-address 1000 4620\nE\n", "not-an-address", false, true},
      {"B 2001:DB8::1 1000 4620\nE\n", "2001:DB8::1", false, true},  // never written so
      {"B 192.0.2.8 1000 46\x1b""20\nE\n", "192.0.2.8", false, true},
      {"L 192.0.2.8\x7f\nE\n", "192.0.2.8\x7f", false, true},
  };
  for (const auto& c : cases) {
    const recovered state = replay(c.lines, rules, 1300);
    EXPECT_EQ(state.bans.count(c.key), c.banned ? 1u : 0u) << c.lines;
    EXPECT_EQ(state.damaged_lines, c.damaged ? 1u : 0u) << c.lines;
    EXPECT_THAT(state.lifts_not_applied, IsEmpty()) << c.lines;
  }
  // A failure with a control character counts nothing; the one beside it counts.
  const recovered state = replay("F 192.0.2.7\x01 1000\nF 192.0.2.7 1000\nE\n", rules, 1300);
  ASSERT_EQ(state.records.size(), 1u);
  EXPECT_EQ(state.records.at("192.0.2.7").fail_count, 1u);
}

// The replay restores what the last record left and sweeps nothing past it: a backlog's failure
// written while the daemon was stopped completes the window it would have completed while it ran.
TEST(Journal, AReplaySweepsNothingPastTheLastRecord) {
  const recovered state =
      replay("F 192.0.2.7 1000\nF 192.0.2.7 1100\nE\nF 198.51.100.1 1000\nE\n", rules, 9000);
  decider live(rules);
  for (const auto& [key, record] : state.records) live.restore_window(key, record);
  EXPECT_TRUE(live.attempt("192.0.2.7", 1590)) << "its window still open at 1590";
  EXPECT_FALSE(live.attempt("198.51.100.1", 1620)) << "its window ended by the sweep at 1620";
  EXPECT_EQ(live.open_windows().at("198.51.100.1").first_fail, 1620);
  // Offences too: one a week old at the replay still counts for a ban of the backlog's.
  const recovered offended = replay("O 192.0.2.9 1000\nE\n", rules, 1000 + 8 * 86400);
  EXPECT_THAT(offended.offences.at("192.0.2.9"), ElementsAre(1000));
}

// Another host's ban is no offence of this host's, live or after a restart: the next ban this
// host makes of the key is its first.
TEST(Journal, ASharedBanIsNoOffenceOfThisHostsAfterARestart) {
  decider live(rules);
  const auto shared = live.ban_as_given("192.0.2.7", 1000, 600);
  ASSERT_TRUE(shared);
  EXPECT_EQ(live.past_offences().count("192.0.2.7"), 0u);
  const recovered kept = replay("B 192.0.2.7 1000 1620 1 web-2\nE\nL 192.0.2.7\nE\n", rules, 1700);
  EXPECT_EQ(kept.offences.count("192.0.2.7"), 0u);
  const recovered own = replay("B 192.0.2.7 1000 4620 1\nE\n", rules, 1700);
  EXPECT_THAT(own.offences.at("192.0.2.7"), ElementsAre(1000));
}

// A ban an older version owed (its failure reached the limit, no ban line followed) is no
// offence until it is made; one made with its failure is.
TEST(Journal, AnOwedBanIsNoOffenceUntilItIsMade) {
  const std::string three = "F 192.0.2.7 1000\nE\nF 192.0.2.7 1100\nE\nF 192.0.2.7 1200\nE\n";
  const recovered owed = replay(three, rules, 1300);
  EXPECT_THAT(owed.bans_not_made, ElementsAre("192.0.2.7"));
  EXPECT_THAT(owed.bans, IsEmpty());
  EXPECT_EQ(owed.offences.count("192.0.2.7"), 0u);
  const recovered made = replay(three + "B 192.0.2.7 1300 4920 1\nE\n", rules, 1400);
  EXPECT_THAT(made.bans_not_made, IsEmpty());
  EXPECT_THAT(made.offences.at("192.0.2.7"), ElementsAre(1300));
  const recovered at_once =
      replay("F 192.0.2.7 1000\nF 192.0.2.7 1100\nF 192.0.2.7 1200\nB 192.0.2.7 1200 4800 1\nE\n",
             rules, 1300);
  EXPECT_THAT(at_once.bans_not_made, IsEmpty());
  EXPECT_EQ(at_once.bans.at("192.0.2.7").term.expires, 4800);
  EXPECT_THAT(at_once.offences.at("192.0.2.7"), ElementsAre(1200));
  // Its failures after the ban's time count nothing while it is in force, as the daemon's.
  const recovered banned = replay(
      "B 192.0.2.7 1000 4620 1\nE\nF 192.0.2.7 4000\nE\nL 192.0.2.7\nE\nF 192.0.2.7 4300\nE\n",
      rules, 4800);
  EXPECT_EQ(banned.records.at("192.0.2.7").first_fail, 4300);
  EXPECT_EQ(banned.records.at("192.0.2.7").fail_count, 1u);
}
