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
const policy p{600, 3, 3600, true};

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
    decider d(policy{600, limit, 60, true});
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

}  // namespace
