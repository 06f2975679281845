#include "figures/registry.hpp"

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
  EXPECT_EQ(r.total("bans_total"), 4);
  EXPECT_EQ(r.value("bans_total"), 0);  // no figure without labels of that name
  EXPECT_EQ(r.value("nothing"), 0);
}

TEST(Figures, AReadingHoldsEveryFigureSortedWithItsHelpAndKind) {
  registry r;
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
  double queued = 2;
  {
    registration kept = r.computed("queue", "Changes waiting", kind::gauge, {}, [&] { return queued; });
    EXPECT_EQ(r.value("queue"), 2);
    queued = 9;
    EXPECT_EQ(r.value("queue"), 9);
    // A reload's new owner registers before the old one goes: the newer stands, and the old
    // registration's end does not take it away.
    registration newer = r.computed("queue", "Changes waiting", kind::gauge, {}, [] { return 1.0; });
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
      counter& c = r.counter_of("failures_total", "Failures");
      for (int i = 0; i < each; ++i) c.add();
      (void)r.read();
    });
  }
  for (auto& t : running) t.join();
  EXPECT_EQ(r.value("failures_total"), threads * each);
}

}  // namespace
}  // namespace quorvan::figures
