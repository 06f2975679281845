// The journal's held failures: what a crash finds on disk while failures are held, and that a
// ban, a move or a flush writes them before itself, so that a replay sees the order they came in.
#include "state/journal.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/fake_sudo.hpp"

namespace {

using quorvan::decision;
using quorvan::policy;
using quorvan::state::journal;
using quorvan::state::recovered;
using quorvan::state::replay;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;

const policy rules = policy::basic(600, 3, 3600);
constexpr std::time_t t0 = 1'766'400'000;
const std::string source = "file /var/log/auth.log";

std::unique_ptr<journal> open_at(const TempDir& dir, std::time_t now) {
  recovered ignored;
  auto opened = journal::open(dir.path(), rules, now, ignored);
  EXPECT_TRUE(opened) << opened.cause();
  if (!opened) return nullptr;
  auto j = std::move(*opened);
  if (j) j->hold_failures(true);
  return j;
}

// What a crash now would leave: the file as it stands, replayed.
recovered on_disk(const TempDir& dir, std::time_t now) {
  return replay(read_file(dir.file("failures.journal")), rules, now);
}

TEST(HeldFailures, ACrashLosesAHeldFailureOnlyWithItsPosition) {
  TempDir dir;
  auto j = open_at(dir, t0);
  ASSERT_TRUE(j->failure("192.0.2.7", t0 + 10, source, "2049 77 100"));
  ASSERT_TRUE(j->flush());
  ASSERT_TRUE(j->failure("192.0.2.7", t0 + 20, source, "2049 77 200"));
  // Held: the file still says one failure, read up to the first line.
  recovered seen = on_disk(dir, t0 + 30);
  EXPECT_EQ(seen.records["192.0.2.7"].fail_count, 1u);
  EXPECT_EQ(seen.positions[source], "2049 77 100");
  ASSERT_TRUE(j->flush());
  seen = on_disk(dir, t0 + 30);
  EXPECT_EQ(seen.records["192.0.2.7"].fail_count, 2u);
  EXPECT_EQ(seen.positions[source], "2049 77 200");
}

TEST(HeldFailures, ACrashDuringTheWriteLosesTheHeldFailuresWithTheirPosition) {
  TempDir dir;
  auto j = open_at(dir, t0);
  ASSERT_TRUE(j->failure("192.0.2.7", t0 + 10, source, "2049 77 100"));
  ASSERT_TRUE(j->flush());
  const std::size_t before = read_file(dir.file("failures.journal")).size();
  ASSERT_TRUE(j->failure("192.0.2.7", t0 + 20, source, "2049 77 200"));
  ASSERT_TRUE(j->failure("198.51.100.1", t0 + 21, source, "2049 77 300"));
  ASSERT_TRUE(j->flush());
  const std::string whole = read_file(dir.file("failures.journal"));
  // Cut anywhere in what the flush wrote, short of its last byte: the file says what it said
  // before, failures and position alike.
  for (std::size_t cut = before; cut + 1 < whole.size(); ++cut) {
    const recovered seen = replay(whole.substr(0, cut), rules, t0 + 30);
    EXPECT_EQ(seen.records.at("192.0.2.7").fail_count, 1u) << cut;
    EXPECT_EQ(seen.records.count("198.51.100.1"), 0u) << cut;
    EXPECT_EQ(seen.positions.at(source), "2049 77 100") << cut;
  }
  const recovered seen = replay(whole, rules, t0 + 30);
  EXPECT_EQ(seen.records.at("192.0.2.7").fail_count, 2u);
  EXPECT_EQ(seen.positions.at(source), "2049 77 300");
}

TEST(HeldFailures, AConfirmationWaitsForTheNextWriteAndALostOneIsAskedForAgain) {
  TempDir dir;
  auto j = open_at(dir, t0);
  const decision ban{decision::kind::ban, "192.0.2.7", t0, t0 + 3600, 1};
  ASSERT_TRUE(j->decided(ban));
  ASSERT_TRUE(j->applied(ban));
  // A crash now: the ban comes back as one the firewall never confirmed, to be applied again.
  EXPECT_FALSE(on_disk(dir, t0 + 1).bans.at("192.0.2.7").applied);
  ASSERT_TRUE(j->flush());
  EXPECT_TRUE(on_disk(dir, t0 + 1).bans.at("192.0.2.7").applied);
}

TEST(HeldFailures, EveryOtherRecordWritesWhatIsHeldBeforeItself) {
  struct step {
    const char* name;
    quorvan::status (*write)(journal&);
    const char* position;  // where the source stands on disk after it
  };
  const step steps[] = {
      {"a failure that bans", [](journal& j) {
         const decision ban{decision::kind::ban, "192.0.2.7", t0 + 30, t0 + 3630, 1};
         return j.failure("192.0.2.7", t0 + 30, source, "2049 77 300", &ban);
       }, "2049 77 300"},
      {"a move of the source", [](journal& j) { return j.moved(source, "2049 77 300"); },
       "2049 77 300"},
      {"an admin's ban", [](journal& j) {
         return j.decided({decision::kind::ban, "203.0.113.5", t0 + 30, t0 + 3630, 1});
       }, "2049 77 200"},
      {"closing the journal", [](journal&) { return quorvan::status::ok(); }, "2049 77 200"},
  };
  for (const step& s : steps) {
    TempDir dir;
    {
      auto j = open_at(dir, t0);
      ASSERT_TRUE(j->failure("192.0.2.7", t0 + 10, source, "2049 77 100")) << s.name;
      ASSERT_TRUE(j->failure("192.0.2.7", t0 + 20, source, "2049 77 200")) << s.name;
      ASSERT_TRUE(s.write(*j)) << s.name;
      if (std::string(s.name) != "closing the journal") {
        // Written already, without a flush: the held failures came first.
        const recovered seen = on_disk(dir, t0 + 40);
        EXPECT_EQ(seen.positions.at(source), s.position) << s.name;
        if (seen.bans.count("192.0.2.7") == 0) {
          EXPECT_EQ(seen.records.at("192.0.2.7").fail_count, 2u) << s.name;
        }
        continue;
      }
    }
    const recovered seen = on_disk(dir, t0 + 40);
    EXPECT_EQ(seen.records.at("192.0.2.7").fail_count, 2u) << s.name;
    EXPECT_EQ(seen.positions.at(source), s.position) << s.name;
  }
}

// A backlog's ban is held with its failures until the flush before its firewall change; what
// came after it (its confirmation, its lift) is kept after it, through a rewrite too.
TEST(HeldFailures, AHeldBanIsWrittenByTheFlushAndKeptInOrderThroughARewrite) {
  struct step {
    const char* name;
    // What follows the ban, told the journal and the live decider alike.
    quorvan::status (*then)(journal&, quorvan::decider&, const decision&);
    bool banned, applied;  // after the rewrite
  };
  const step steps[] = {
      {"nothing more",
       [](journal&, quorvan::decider&, const decision&) { return quorvan::status::ok(); }, true,
       false},
      {"its confirmation",
       [](journal& j, quorvan::decider&, const decision& d) { return j.applied(d); }, true, true},
      {"its lift", [](journal& j, quorvan::decider& live, const decision& d) {
         return j.decided(*live.lift(d.key, t0 + 40));
       }, false, false},
  };
  for (const step& s : steps) {
    TempDir dir;
    recovered ignored;
    auto opened = journal::open(dir.path(), rules, t0, ignored, /*compact_above=*/1);
    ASSERT_TRUE(opened) << opened.cause();
    auto j = std::move(*opened);
    j->hold_failures(true);
    const decision ban{decision::kind::ban, "192.0.2.7", t0 + 30, t0 + 3630, 1};
    quorvan::decider live(rules);  // holds what the journal is told, as the centre's does
    live.restore_ban(ban.key, {ban.at, ban.expires, ban.offence});
    ASSERT_TRUE(j->failure("192.0.2.7", t0 + 30, source, "2049 77 300", &ban, {}, {},
                           /*hold_ban=*/true));
    EXPECT_EQ(on_disk(dir, t0 + 35).bans.count("192.0.2.7"), 0u) << s.name << ": held";
    ASSERT_TRUE(s.then(*j, live, ban)) << s.name;
    ASSERT_TRUE(j->flush());
    EXPECT_EQ(on_disk(dir, t0 + 35).bans.count("192.0.2.7"), s.banned ? 1u : 0u) << s.name;
    ASSERT_TRUE(j->compact_if_grown(live, {})) << s.name;
    const recovered seen = on_disk(dir, t0 + 50);
    ASSERT_EQ(seen.bans.count("192.0.2.7"), s.banned ? 1u : 0u) << s.name;
    if (s.banned) {
      EXPECT_EQ(seen.bans.at("192.0.2.7").applied, s.applied) << s.name;
    }
    EXPECT_EQ(seen.positions.at(source), "2049 77 300") << s.name;
  }
}

}  // namespace
