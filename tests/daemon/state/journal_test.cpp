// The journal as the daemon's restarts and crashes see it: what a replay gives back.
#include "state/journal.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_sudo.hpp"

namespace {

using quorvan::_fail;
using quorvan::fail_rules;
using quorvan::state::journal;
using quorvan::state::recovered;
using quorvan::state::replay;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

const fail_rules rules{600, 3};  // ten-minute window, three failures ban
constexpr std::time_t t0 = 1'766'400'000;

std::unique_ptr<journal> open_at(const TempDir& dir, std::time_t now, recovered& out) {
  std::string error;
  auto j = journal::open(dir.path(), rules, now, out, error);
  EXPECT_TRUE(j) << error;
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
  // Windows that have run out by the time of the replay are not given back.
  EXPECT_THAT(replay("F 192.0.2.7 1000\nE\n", rules, 1600).records, IsEmpty());
  EXPECT_EQ(replay("F 192.0.2.7 1000\nE\n", rules, 1599).records.size(), 1u);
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
    EXPECT_EQ(read_file(dir.file("failures.journal")),
              "R 198.51.100.1 1003 1\nP file%20a 199\nN 192.0.2.7\nE\n");
  }
  {
    auto j = open_at(dir, 1100, state);
    EXPECT_THAT(state.bans_not_made, ElementsAre("192.0.2.7"));  // not yet made
    ASSERT_TRUE(j->banned("192.0.2.7"));
  }
  open_at(dir, 1100, state);
  EXPECT_THAT(state.bans_not_made, IsEmpty());
  EXPECT_EQ(state.records.size(), 1u);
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

TEST(Journal, ADirectoryThatCannotBeUsedGivesTheCause) {
  TempDir dir;
  write_file(dir.file("plain"), "");
  recovered state;
  std::string error;
  EXPECT_FALSE(journal::open(dir.file("plain/state"), rules, t0, state, error));
  EXPECT_EQ(error, "cannot make " + dir.file("plain/state") + ": Not a directory");
}

TEST(Journal, AJournalThatGrowsIsRewrittenShortAndKeepsWhatItHolds) {
  TempDir dir;
  recovered state;
  const std::time_t t0 = std::time(nullptr);  // the rewrite replays at the clock's time
  std::string error;
  {
    auto j = journal::open(dir.path(), rules, t0, state, error, /*compact_above=*/4096);
    ASSERT_TRUE(j) << error;
    ASSERT_TRUE(j->failure("192.0.2.7", t0, "file a", "1 2 0"));
    for (int i = 1; i <= 2000; ++i) ASSERT_TRUE(j->moved("file a", "1 2 " + std::to_string(i)));
    ASSERT_TRUE(j->failure("192.0.2.7", t0 + 1, "file a", "1 2 2001"));
    EXPECT_LT(read_file(dir.file("failures.journal")).size(), 4096u + 100u);
  }
  open_at(dir, t0 + 2, state);
  EXPECT_EQ(state.records["192.0.2.7"].fail_count, 2u);
  EXPECT_EQ(state.records["192.0.2.7"].first_fail, t0);
  EXPECT_THAT(state.positions, ElementsAre(Pair("file a", "1 2 2001")));
}

}  // namespace
