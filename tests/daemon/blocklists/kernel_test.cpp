// The block table against the real kernel, inside a network namespace that kernel_netns.sh
// makes (never the machine's own): each change of the lists lands so that the sets hold exactly
// the new runs, in pieces as small as the case asks, whatever the old and new runs share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "blocklists/kernel.hpp"

namespace {

using namespace quorvan::blocklists;

spans runs_of(const std::vector<const char*>& prefixes) {
  spans out;
  for (const char* p : prefixes) add(out, *quorvan::address::parse_prefix(p));
  normalise(out);
  return out;
}

std::string text_of(const spans& s) {
  std::string out;
  for (const auto& r : s.v4) out += to_text(r) + " ";
  for (const auto& r : s.v6) out += to_text(r) + " ";
  return out;
}

class BlockTable : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("THORNWALL_NETNS") == nullptr) GTEST_SKIP() << "run by kernel_netns.sh, inside a namespace";
    ASSERT_TRUE(table.make());
  }
  block_table table;
};

TEST_F(BlockTable, EachChangeLeavesTheSetsHoldingExactlyTheNewRuns) {
  const std::vector<std::vector<const char*>> steps = {
      {"192.0.2.0/24", "198.51.100.7", "2001:db8::/48"},
      // Grown, shrunk, split, moved; an old run that ends where a new one starts.
      {"192.0.2.0/23", "198.51.100.8", "198.51.100.6", "2001:db8::/47"},
      {"192.0.2.0/25", "192.0.2.200", "192.0.3.0/24", "198.51.100.9", "2001:db8:1::/48"},
      // Many small runs, so that one change needs many pieces.
      {"10.0.0.1", "10.0.0.3", "10.0.0.5", "10.0.0.7", "10.0.0.9", "10.0.0.11", "10.0.0.13", "10.0.0.15",
       "10.0.0.17", "10.0.0.19", "192.0.2.0/25"},
      // The family's first and last addresses (the last run has no interval end).
      {"0.0.0.0/8", "255.255.255.255", "ffff::/16"},
      {},
  };
  for (std::size_t piece : {4u, 16384u}) {
    spans placed;
    for (const auto& step : steps) {
      const spans wanted = runs_of(step);
      ASSERT_TRUE(table.change(placed, wanted, piece)) << text_of(wanted);
      EXPECT_EQ(text_of(placed), text_of(wanted));
      auto held = table.held();
      ASSERT_TRUE(held) << held.cause();
      EXPECT_EQ(text_of(*held), text_of(wanted)) << "piece " << piece;
    }
  }
}

TEST_F(BlockTable, TheTableIsWholeUntilAPartOfItGoes) {
  auto whole = table.whole();
  ASSERT_TRUE(whole) << whole.cause();
  EXPECT_TRUE(*whole);
  ASSERT_EQ(std::system("nft delete rule inet thornwall_block forward handle "
                        "$(nft -a list chain inet thornwall_block forward | grep -o 'handle [0-9]*' | tail -1 | cut -d' ' -f2)"),
            0);
  whole = table.whole();
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
  ASSERT_TRUE(table.remove());
  whole = table.whole();
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
}

}  // namespace
