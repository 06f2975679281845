// The scan's flat counting table decides as the decider does: the same random streams of
// attempts (few keys and many, bursts and gaps longer than a window, ban growth and a short
// offence memory, several watches of their own limits) go through both, and every answer must
// agree.
#include "scan/dense_counting.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/address.hpp"
#include "address/prefix_set.hpp"
#include "decider.hpp"

namespace {

using quorvan::decider;
using quorvan::policy;
using quorvan::address::prefix;
using quorvan::scan::counting_key;
using quorvan::scan::dense_counting;

prefix key_number(std::uint32_t n, bool v6, int length) {
  quorvan::address::ip a;
  a.is_v4 = !v6;
  if (v6) {
    a.bytes[0] = 0x20;
    a.bytes[1] = 0x01;
    a.bytes[5] = static_cast<std::uint8_t>(n >> 16);
    a.bytes[6] = static_cast<std::uint8_t>(n >> 8);
    a.bytes[7] = static_cast<std::uint8_t>(n);
    a.bytes[15] = static_cast<std::uint8_t>(n * 7);
  } else {
    a.bytes[0] = 10;
    a.bytes[1] = static_cast<std::uint8_t>(n >> 16);
    a.bytes[2] = static_cast<std::uint8_t>(n >> 8);
    a.bytes[3] = static_cast<std::uint8_t>(n);
  }
  return quorvan::address::fold(a, length);
}

TEST(DenseCounting, DecidesAsTheDeciderOnRandomStreams) {
  struct setting {
    const char* name;
    policy p;
    std::uint32_t keys;
    int max_gap;  // seconds between attempts, at most
  };
  policy grows = policy::basic(600, 3, 3600);
  grows.ban_growth = 2;
  grows.ban_max = 6 * 3600;
  grows.offence_memory = 5 * 3600;
  // Three watches: one with the top-level limits, two of their own; a key's failures in each
  // are windows apart, its ban is one.
  policy watched = grows;
  watched.watches = {"file /var/log/auth.log", "journal ssh.service", "file /var/log/mail.log"};
  watched.per_watch["journal ssh.service"] = {120, 2, 600};
  watched.per_watch["file /var/log/mail.log"] = {1800, 6, 7200};
  policy two = policy::basic(300, 4, 900);
  two.watches = {"file a", "file b"};
  two.per_watch["file b"] = {60, 2, 120};
  const setting settings[] = {
      {"few keys, a burst: windows fill and bans repeat", policy::basic(600, 5, 3600), 5, 20},
      {"many keys, slow: most windows run out before they fill", policy::basic(600, 5, 3600),
       5000, 3},
      {"limit 2, short bans, gaps longer than windows", policy::basic(60, 2, 120), 40, 200},
      {"growing bans within a short offence memory", grows, 12, 60},
      {"three watches of their own limits, growing bans", watched, 30, 40},
      {"two watches, the second's windows short", two, 8, 30},
  };
  for (const setting& s : settings) {
    std::mt19937_64 random(std::hash<std::string>{}(s.name));
    std::time_t when = 1'800'000'000 + static_cast<std::time_t>(random() % 600);
    // Sweeps on whole minutes of the clock, as the daemon's, whenever the stream begins.
    // A failure inside a prefix banned in force counts as banned, as the daemon's policy says.
    policy with = s.p;
    with.widen = quorvan::address::wider_key;
    decider slow(with, 0);
    dense_counting fast(with);
    std::size_t bans = 0;
    for (int i = 0; i < 60'000; ++i) {
      when += static_cast<std::time_t>(random() % (s.max_gap + 1));
      const auto n = static_cast<std::uint32_t>(random() % s.keys);
      const bool v6 = n % 3 == 0;
      // Prefixes and addresses alone side by side, as folding per watch makes them.
      const int length = n % 5 == 0 ? (v6 ? 64 : 24) : (v6 ? 128 : 32);
      const prefix p = key_number(n, v6, length);
      const std::string text = quorvan::address::to_text(p);
      const std::string watch =
          s.p.watches.empty() ? std::string() : s.p.watches[random() % s.p.watches.size()];
      bool slow_banned = false, fast_banned = false;
      const auto a = slow.attempt(text, when, &slow_banned, watch);
      const auto b = fast.attempt(counting_key::of(p), when, fast_banned, fast.watch_number(watch));
      const std::string where = std::string(s.name) + ", attempt " + std::to_string(i) + " of " +
                                text + " in '" + watch + "' at " + std::to_string(when);
      ASSERT_EQ(slow_banned, fast_banned) << where;
      ASSERT_EQ(a.has_value(), b.has_value()) << where;
      if (a) {
        ++bans;
        EXPECT_EQ(a->at, b->at) << where;
        EXPECT_EQ(a->expires, b->expires) << where;
        EXPECT_EQ(a->offence, b->offence) << where;
        EXPECT_EQ(quorvan::address::to_text(counting_key::of(p).as_prefix()), a->key) << where;
      }
    }
    EXPECT_GT(bans, 0u) << s.name << ": a stream that bans nothing shows nothing";
  }
}

// A key's failures in two watches are two windows, each with its watch's limits; the ban is
// the key's, and ends the windows of both.
TEST(DenseCounting, EachWatchCountsApartAndTheBanIsTheKeys) {
  policy p = policy::basic(600, 5, 3600);
  p.watches = {"file a", "file b"};
  p.per_watch["file b"] = {600, 2, 60};
  dense_counting c(p);
  const auto a = c.watch_number("file a"), b = c.watch_number("file b");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c.watch_number("file elsewhere"), 0);
  const counting_key k = counting_key::of(key_number(7, false, 32));
  bool held = false;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(c.attempt(k, 1000 + i, held, a)) << i;
  EXPECT_FALSE(c.attempt(k, 1010, held, b)) << "one failure in b's own window";
  const auto ban = c.attempt(k, 1011, held, b);
  ASSERT_TRUE(ban) << "b's limit of two";
  EXPECT_EQ(ban->expires, 1080) << "b's minute, to the whole minute after it";
  EXPECT_FALSE(c.attempt(k, 1079, held, a));
  EXPECT_TRUE(held);
  // After the ban a's four failures are gone: a fifth is a window's first.
  EXPECT_FALSE(c.attempt(k, 1200, held, a));
  EXPECT_FALSE(held);
}

TEST(DenseCounting, CountsEachDistinctKeyOnce) {
  dense_counting c(policy::basic(600, 5, 3600), 0);
  bool banned = false;
  // More keys than the first table holds: growing must keep every key's slot.
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t n = 0; n < 20'000; ++n) {
      c.attempt(counting_key::of(key_number(n, n % 2 == 0, n % 2 == 0 ? 128 : 32)), 1000 + round,
                banned);
    }
  }
  EXPECT_EQ(c.keys(), 20'000u);
  // The same bytes under another length are another key.
  c.attempt(counting_key::of(key_number(1, false, 24)), 2000, banned);
  EXPECT_EQ(c.keys(), 20'001u);
}

}  // namespace
