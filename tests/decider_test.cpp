// The decider as a table: attempts at their own times go in, bans and lifts come out. The engine,
// the state journal's replay and the scan count with it; each is checked against it here or in
// its own tests on the same attempts.
#include "decider.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorvan::decider;
using quorvan::decision;
using quorvan::policy;

// Ten-minute windows, three failures ban, one-hour bans; sweeps on whole minutes.
const policy p = policy::basic(600, 3, 3600);

struct step {
  char what;        // 'f' a failure, 'b' an admin's ban, 's' a sweep
  std::time_t at;
  const char* expect;  // "ban@EXPIRES", "lift", "banned" (not counted), "" nothing
};

std::string run(decider& d, const step& s) {
  const std::string key = "192.0.2.7";
  if (s.what == 'f') {
    bool banned_then = false;
    const auto out = d.attempt(key, s.at, &banned_then);
    if (banned_then) return "banned";
    return out ? "ban@" + std::to_string(out->expires) : "";
  }
  if (s.what == 'b') {
    const auto out = d.ban(key, s.at);
    return out ? "ban@" + std::to_string(out->expires) : "refused";
  }
  const auto lifts = d.sweep(s.at);
  return lifts.empty() ? "" : "lift";
}

TEST(Decider, WindowsSweepsLimitsAndExpiriesFollowOneModel) {
  struct story {
    const char* name;
    std::vector<step> steps;
  };
  const story stories[] = {
      {"the limit-th failure of a window bans; the ban ends at the first sweep after its hour",
       {{'f', 1000, ""}, {'f', 1100, ""}, {'f', 1200, "ban@4800"}}},
      {"a window is fixed at its first failure and ends at the first sweep after ten minutes",
       {{'f', 1000, ""}, {'f', 1100, ""}, {'f', 1619, "ban@5220"}}},
      {"after the sweep that ends the window, the next failure opens a new one",
       {{'f', 1000, ""}, {'f', 1100, ""}, {'f', 1620, ""}, {'f', 1630, ""}, {'f', 1640, "ban@5280"}}},
      {"failures hours apart never share a window, however fast they are read",
       {{'f', 1000, ""}, {'f', 8200, ""}, {'f', 15400, ""}}},
      {"a banned address counts nothing until the sweep that lifts it",
       {{'f', 1000, ""}, {'f', 1001, ""}, {'f', 1002, "ban@4620"}, {'f', 4619, "banned"},
        {'f', 4620, ""}}},
      {"one address has one ban in force, whoever asks",
       {{'b', 1000, "ban@4620"}, {'b', 1001, "refused"}, {'f', 1002, "banned"}}},
      {"a sweep lifts a ban when due, not before",
       {{'b', 1000, "ban@4620"}, {'s', 4560, ""}, {'s', 4620, "lift"}, {'s', 4680, ""}}},
  };
  for (const auto& st : stories) {
    decider d(p);
    for (const auto& s : st.steps) {
      EXPECT_EQ(run(d, s), s.expect) << st.name << ", step at " << s.at;
    }
  }
}

TEST(Decider, TheFirstFailureNeverBansWhateverTheLimit) {
  for (std::uint32_t limit : {0u, 1u, 2u}) {
    decider d(policy::basic(600, limit, 60));
    EXPECT_FALSE(d.attempt("a", 5)) << limit;
    EXPECT_TRUE(d.attempt("a", 6)) << limit;
  }
}

TEST(Decider, SweepsFallOnTheGridAroundTheOriginAlsoBeforeIt) {
  const quorvan::counting_rules r{p, 30};
  EXPECT_EQ(r.last_sweep(30), 30);
  EXPECT_EQ(r.last_sweep(89), 30);
  EXPECT_EQ(r.last_sweep(29), -30);
  EXPECT_EQ(r.next_sweep(31), 90);
  EXPECT_EQ(r.next_sweep(90), 90);
  EXPECT_EQ(r.ban_expiry(100), 3750);
}

TEST(Decider, EachWatchCountsApartWithItsOwnLimits) {
  policy two = policy::basic(600, 3, 3600);
  two.watches = {"journal ssh.service", "file /var/log/nginx/error.log"};
  two.per_watch["file /var/log/nginx/error.log"] = {60, 2, 600};
  decider d(two);
  const std::string a = "192.0.2.7";
  EXPECT_FALSE(d.attempt(a, 1000, nullptr, "journal ssh.service"));
  EXPECT_FALSE(d.attempt(a, 1001, nullptr, "journal ssh.service"));
  EXPECT_FALSE(d.attempt(a, 1002, nullptr, "file /var/log/nginx/error.log"))
      << "the web log's first failure opens its own window";
  const auto web = d.attempt(a, 1003, nullptr, "file /var/log/nginx/error.log");
  ASSERT_TRUE(web) << "two failures ban there";
  EXPECT_EQ(web->expires, 1620) << "for the web watch's ten minutes";
  EXPECT_TRUE(d.banned(a)) << "the ban is of the address, whichever watch made it";
  EXPECT_EQ(d.tracked(), 0u) << "a ban ends the address's windows in every watch";
  // A watch without limits of its own counts with the top-level ones.
  d.sweep(1620);
  for (std::time_t t : {2000, 2001}) EXPECT_FALSE(d.attempt(a, t, nullptr, "journal ssh.service"));
  EXPECT_TRUE(d.attempt(a, 2002, nullptr, "journal ssh.service"));
}

TEST(Decider, RepeatOffendersBansGrowUpToTheCapWithinTheMemory) {
  struct story {
    const char* name;
    double growth;
    std::int64_t cap;        // seconds
    std::int64_t memory;     // seconds
    std::vector<std::time_t> bans;  // when each admin ban is asked for (after the last one ended)
    std::vector<std::int64_t> lengths;  // each ban's length, from its start to its lift
    std::vector<std::uint32_t> offences;  // each ban's n
  };
  const story stories[] = {
      {"no growth: every ban lasts the same", 1, quorvan::longest_ban, 7 * 86400,
       {0, 7200, 14400}, {3600, 3600, 3600}, {1, 2, 3}},
      {"doubling per ban", 2, quorvan::longest_ban, 7 * 86400,
       {0, 7200, 21600}, {3600, 7200, 14400}, {1, 2, 3}},
      {"doubling up to the cap (lifted at the sweep after it)", 2, 10000, 7 * 86400,
       {0, 7200, 21600, 43200}, {3600, 7200, 10020, 10020}, {1, 2, 3, 4}},
      {"an offence outside the memory is forgotten", 2, quorvan::longest_ban, 86400,
       {0, 86460}, {3600, 3600}, {1, 1}},
      {"one just inside still counts", 2, quorvan::longest_ban, 86400, {0, 86400}, {3600, 7200},
       {1, 2}},
  };
  for (const auto& st : stories) {
    policy grow = policy::basic(600, 3, 3600);
    grow.ban_growth = st.growth;
    grow.ban_max = st.cap;
    grow.offence_memory = st.memory;
    decider d(grow);
    for (std::size_t i = 0; i < st.bans.size(); ++i) {
      d.sweep(st.bans[i]);  // the ban before is over by now
      const auto b = d.ban("192.0.2.7", st.bans[i]);
      ASSERT_TRUE(b) << st.name << ", ban " << i;
      EXPECT_EQ(b->expires - b->at, st.lengths[i]) << st.name << ", ban " << i;
      EXPECT_EQ(b->offence, st.offences[i]) << st.name << ", ban " << i;
    }
  }
}

TEST(Decider, OffencesComeBackFromAnEarlierRun) {
  policy grow = policy::basic(600, 3, 3600);
  grow.ban_growth = 2;
  decider d(grow);
  d.restore_offence("2001:db8:1:2::/64", 1000);
  const auto b = d.ban("2001:db8:1:2::/64", 9000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->offence, 2u);
  EXPECT_EQ(b->expires - b->at, 7200);
}

// The daemon's sweeps may come after its attempts' times (a backlog read after a restart): a ban
// held past its expiry ends at that expiry for the attempt that comes after it, as attempt()
// and the scan count, and its lift is given to be applied.
TEST(Decider, ABanHeldPastItsExpiryEndsThereForTheNextAttempt) {
  decider d(p);
  const auto first = d.ban("192.0.2.7", 1000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->expires, 4620);
  bool held = false;
  std::optional<decision> lifted;
  EXPECT_FALSE(d.attempt_after_due_lift("192.0.2.7", 4619, held, lifted));
  EXPECT_TRUE(held) << "in force at 4619";
  EXPECT_FALSE(lifted);
  EXPECT_FALSE(d.attempt_after_due_lift("192.0.2.7", 4620, held, lifted));
  EXPECT_FALSE(held);
  ASSERT_TRUE(lifted) << "no sweep has lifted it, so the attempt does";
  EXPECT_EQ(lifted->what, decision::kind::lift);
  EXPECT_EQ(lifted->at, 4620) << "at its own expiry";
  EXPECT_FALSE(d.banned("192.0.2.7"));
  EXPECT_FALSE(d.attempt_after_due_lift("192.0.2.7", 4630, held, lifted));
  EXPECT_FALSE(lifted);
  const auto again = d.attempt_after_due_lift("192.0.2.7", 4640, held, lifted);
  ASSERT_TRUE(again) << "the failures after its end count, the third bans";
  EXPECT_EQ(again->offence, 2u);
  EXPECT_TRUE(d.sweep(4680).empty()) << "the old ban is lifted once, not again by a sweep";
  // attempt() on the same steps bans at the same time.
  decider plain(p);
  plain.ban("192.0.2.7", 1000);
  for (std::time_t t : {4620, 4630}) EXPECT_FALSE(plain.attempt("192.0.2.7", t));
  const auto same = plain.attempt("192.0.2.7", 4640);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->expires, again->expires);
}

// The daemon's attempt: a ban held counts the key's failures out while it lasts; a line that
// finds it ended by the line's own time (a backlog read before the clock's sweep) lifts it as
// the sweeps up to that time would have, and counts, and the offence stays. The attempt that
// leaves lifting to the sweeps holds a held ban however late the line.
TEST(Decider, AHeldBanEndedByTheLinesTimeIsLiftedAndTheLineCounts) {
  policy grow = policy::basic(600, 2, 60);
  grow.ban_growth = 2;
  const struct {
    const char* name;
    std::time_t at;
    bool with_lift;
    bool held;
    const char* lift;  // "" none, else the lift's time
  } cases[] = {
      {"in force", 1079, true, true, ""},
      {"ended at its sweep", 1080, true, false, "1080"},
      {"long over", 5000, true, false, "1080"},
      {"long over, no place for a lift", 5000, false, true, ""},
  };
  for (const auto& c : cases) {
    decider d(grow);
    bool held = false;
    d.attempt_unless_held("192.0.2.7", 1000, held);
    const auto first = d.attempt_unless_held("192.0.2.7", 1001, held);
    ASSERT_TRUE(first) << c.name;
    ASSERT_EQ(first->expires, 1080) << c.name;
    std::optional<decision> lifted;
    const auto out = c.with_lift ? d.attempt_after_due_lift("192.0.2.7", c.at, held, lifted)
                                 : d.attempt_unless_held("192.0.2.7", c.at, held);
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_FALSE(out) << c.name << ": the line opens a window";
    EXPECT_EQ(lifted ? std::to_string(lifted->at) : "", c.lift) << c.name;
    if (lifted) {
      EXPECT_EQ(lifted->what, decision::kind::lift) << c.name;
      EXPECT_FALSE(d.banned("192.0.2.7")) << c.name;
      // The offence stays: the next ban is the second, twice as long.
      const auto again = d.attempt_after_due_lift("192.0.2.7", c.at + 1, held, lifted);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->offence, 2u) << c.name;
    }
  }
}

}  // namespace

namespace {

// A failure of a key inside a prefix banned in force at its time counts as banned, whichever
// way the decider is asked; one after the prefix's ban is over counts. Without widen (the
// engine's keys are addresses alone) nothing is looked up.
TEST(Decider, AFailureInsideAPrefixBannedInForceCountsAsBanned) {
  policy wide = policy::basic(600, 2, 60);
  wide.widen = [](const std::string& key, int length) -> std::string {
    if (length == 16 && key.rfind("10.1.", 0) == 0) return "10.1.0.0/16";
    if (length == 24 && key.rfind("10.1.1.", 0) == 0) return "10.1.1.0/24";
    return {};
  };
  decider d(wide);
  ASSERT_TRUE(d.ban("10.1.0.0/16", 1000));  // lasts until the sweep at 1080
  const struct {
    const char* key;
    std::time_t at;
    bool banned;
  } cases[] = {
      {"10.1.2.3", 1010, true},
      {"10.1.1.0/24", 1020, true},  // a narrower prefix inside it
      {"10.2.0.1", 1030, false},    // outside it
      {"10.1.2.3", 1080, false},    // its ban is over by the line's time, swept or not
  };
  for (const auto& c : cases) {
    bool held = false;
    std::optional<decision> lifted;
    d.attempt_after_due_lift(c.key, c.at, held, lifted);
    EXPECT_EQ(held, c.banned) << c.key << " at " << c.at;
    bool banned_then = false;
    d.attempt(c.key, c.at, &banned_then);
    EXPECT_EQ(banned_then, c.banned) << c.key << " at " << c.at;
  }
  // Lifted, the prefix covers nothing: the address's failures count and ban it.
  ASSERT_TRUE(d.lift("10.1.0.0/16", 1040));
  bool banned_then = false;
  d.attempt("10.1.9.9", 1041, &banned_then);
  EXPECT_FALSE(banned_then);
  EXPECT_TRUE(d.attempt("10.1.9.9", 1042));

  decider engine(policy::basic(600, 2, 60));
  ASSERT_TRUE(engine.ban("10.1.0.0/16", 1000));
  engine.attempt("10.1.2.3", 1010, &banned_then);
  EXPECT_FALSE(banned_then) << "no widen: keys are counted alone";
}

}  // namespace
