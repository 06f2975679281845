/*
 * Checks how figures are registered, counted and read back. Components ask the registry for a
 * counter, gauge or histogram by name and labels and keep the reference, while a computed figure
 * is a callable that lives as long as its registration. Values come back one at a time, summed
 * over a name, or all together as a sorted reading. The threaded tests share one registry and join
 * their threads before looking at the totals.
 */
#include "figures/registry.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvan::figures {
namespace {

TEST(Figures, ACounterIsOnePerNameAndLabelsAndKeepsItsCountForWhoeverAsksAgain) {
  registry r;
  counter& log = r.counter_of("bans_total", "Bans made", {{"origin", "log"}});
  counter& peer = r.counter_of("bans_total", "Bans made", {{"origin", "peer"}});
  log.add();
  log.add(2);
  peer.add();
  // A reload's new component asks for the same counter and finds its count.
  EXPECT_EQ(&r.counter_of("bans_total", "ignored", {{"origin", "log"}}), &log);
  EXPECT_EQ(r.value("bans_total", {{"origin", "log"}}), 3);
  EXPECT_EQ(r.value("bans_total", {{"origin", "peer"}}), 1);
  // The total sums over all labels of the name, 3 + 1, while value looks for one exact set of
  // labels.
  EXPECT_EQ(r.total("bans_total"), 4);
  EXPECT_EQ(r.value("bans_total"), 0);  // no figure without labels of that name
  EXPECT_EQ(r.value("nothing"), 0);
}

TEST(Figures, AReadingHoldsEveryFigureSortedWithItsHelpAndKind) {
  registry r;
  // Registered in the opposite order to the one expected, so the reading has to sort by name and
  // then by labels.
  r.gauge_of("queue", "Changes waiting").set(7);
  r.counter_of("lines_total", "Lines read", {{"source", "b"}}).add(5);
  r.counter_of("lines_total", "Lines read", {{"source", "a"}}).add(1);
  const std::vector<reading> all = r.read();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "lines_total");
  EXPECT_EQ(all[0].labels, (labels{{"source", "a"}}));
  EXPECT_EQ(all[0].value, 1);
  EXPECT_EQ(all[0].kind, kind::counter);
  EXPECT_EQ(all[1].labels, (labels{{"source", "b"}}));
  EXPECT_EQ(all[2].name, "queue");
  EXPECT_EQ(all[2].help, "Changes waiting");
  EXPECT_EQ(all[2].kind, kind::gauge);
  EXPECT_EQ(all[2].value, 7);
}

TEST(Figures, AComputedFigureIsAskedAtEachReadingAndGoesWithItsRegistration) {
  registry r;
  // Declared outside the block because the callable below refers to it and must not outlive it.
  double queued = 2;
  {
    registration kept = r.computed("queue", "Changes waiting", kind::gauge, {}, [&] { return queued; });
    EXPECT_EQ(r.value("queue"), 2);
    queued = 9;
    EXPECT_EQ(r.value("queue"), 9);
    // A reload's new owner registers before the old one goes: the newer stands, and the old
    // registration's end does not take it away.
    registration newer = r.computed("queue", "Changes waiting", kind::gauge, {}, [] { return 1.0; });
    // The move hands the older registration on, and assigning an empty one over it ends it there.
    // The newer callable must go on answering 1; the end of the block then takes that away too.
    registration moved = std::move(kept);
    moved = registration();
    EXPECT_EQ(r.value("queue"), 1);
  }
  EXPECT_TRUE(r.read().empty());
}

TEST(Figures, CountsFromManyThreadsAtOnceAreNeverLost) {
  registry r;
  constexpr int threads = 4, each = 100000;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      // Asked for inside the thread, so the first registration is raced as well as the adding.
      counter& c = r.counter_of("failures_total", "Failures");
      for (int i = 0; i < each; ++i) c.add();
      (void)r.read();
    });
  }
  for (auto& t : running) t.join();
  EXPECT_EQ(r.value("failures_total"), threads * each);
}

TEST(Figures, AHistogramCountsEachValueInTheFirstBucketThatHoldsIt) {
  registry r;
  histogram& h = r.histogram_of("took_seconds", "How long", {0.1, 1});
  // At a bound counts in that bound's bucket; past the last, only in +Inf.
  for (const double v : {0.05, 0.1, 0.5, 1.0, 7.0}) h.observe(v);
  // The first registration's bounds stand.
  EXPECT_EQ(&r.histogram_of("took_seconds", "How long", {5}), &h);
  const auto all = r.read();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, kind::histogram);
  EXPECT_EQ(all[0].value, 5);
  EXPECT_DOUBLE_EQ(all[0].sum, 8.65);
  ASSERT_EQ(all[0].buckets.size(), 3u);
  // Buckets are cumulative: 0.05 and 0.1 give 2, then 0.5 and 1.0 make 4, and 7.0 makes 5. The
  // last bucket therefore equals the count, which is the figure's value.
  const std::pair<double, std::uint64_t> want[] = {{0.1, 2}, {1, 4}, {HUGE_VAL, 5}};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all[0].buckets[i], want[i]) << "bucket " << i;
  EXPECT_EQ(r.total("took_seconds"), 5);
}

TEST(Figures, ObservationsFromManyThreadsAtOnceAreNeverLost) {
  registry r;
  constexpr int threads = 4, each = 50000;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value, since the loop changes it while earlier threads run.
    running.emplace_back([&, t] {
      histogram& h = r.histogram_of("size", "Sizes", {1, 10});
      for (int i = 0; i < each; ++i) h.observe(t);  // whole values: their sum is exact
      (void)r.read();
    });
  }
  for (auto& t : running) t.join();
  const auto all = r.read();
  EXPECT_EQ(all[0].value, threads * each);
  // Each thread observes its own number 50000 times, so the sum is 50000 times 6, or 300000. An
  // update lost between threads would show here or in the count.
  EXPECT_EQ(all[0].sum, each * (0 + 1 + 2 + 3));
  EXPECT_EQ(all[0].buckets[0].second, 2u * each);  // 0 and 1
}

}  // namespace
}  // namespace quorvan::figures
