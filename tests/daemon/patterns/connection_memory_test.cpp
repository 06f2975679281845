#include "patterns/connection_memory.hpp"

#include <gtest/gtest.h>

#include "address/address.hpp"

namespace {

using quorvan::address::ip;
using quorvan::address::parse;
using quorvan::patterns::connection_memory;

TEST(ConnectionMemory, HoldsWhatItRemembersUntilForgotten) {
  connection_memory memory;
  const ip a = *parse("192.0.2.7");
  const ip b = *parse("2001:db8::7");
  memory.remember(a, 22);
  EXPECT_TRUE(memory.holds(a, 22));
  EXPECT_FALSE(memory.holds(a, 23));
  EXPECT_FALSE(memory.holds(b, 22));
  memory.forget(a, 22);
  EXPECT_FALSE(memory.holds(a, 22));
}

TEST(ConnectionMemory, AFloodEvictsTheOldestAndNeverGrows) {
  connection_memory memory;
  const ip a = *parse("192.0.2.7");
  constexpr std::size_t flood = connection_memory::capacity * 4;
  for (std::size_t port = 1; port <= flood; ++port) {
    memory.remember(a, static_cast<std::uint16_t>(port));
    ASSERT_TRUE(memory.holds(a, static_cast<std::uint16_t>(port))) << port;
  }
  std::size_t held = 0;
  for (std::size_t port = 1; port <= flood; ++port) {
    held += memory.holds(a, static_cast<std::uint16_t>(port)) ? 1 : 0;
  }
  EXPECT_LE(held, connection_memory::capacity);
  EXPECT_GE(held, connection_memory::capacity / 2);  // buckets fill evenly enough
  EXPECT_FALSE(memory.holds(a, 1));
}

}  // namespace
