/*
 * Checks a bounded memory of client connections, each an address with a port: remember() stores
 * one with the time of its try, and close() tells whether it is still held and forgets it. Times
 * are passed in as arguments, so ages and expiry are tested without waiting. Small helpers build
 * the connections, and key_of() turns them into text that can be compared or kept in a std::set.
 * The tests go from single closings through random sequences to a full table, and end with the
 * text keys themselves, which must read back to the same connection.
 */
#include "patterns/connection_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "address/address.hpp"
#include "patterns/connection.hpp"

namespace {

using quorvan::address::parse;
using quorvan::patterns::connection;
using quorvan::patterns::connection_memory;
using quorvan::patterns::connection_of;
using quorvan::patterns::key_of;

// The parse result is dereferenced unchecked, so the address must be a valid literal.
connection at(const char* address, std::uint16_t port) { return {*parse(address), port}; }

// The n-th of many distinct connections: addresses of 10.0.0.0/8, a few ports each.
connection nth(std::size_t n) {
  connection c = at("10.0.0.0", static_cast<std::uint16_t>(1024 + n % 8));
  const std::size_t host = n / 8 + 1;
  c.client.bytes[1] = static_cast<std::uint8_t>(host >> 16);
  c.client.bytes[2] = static_cast<std::uint8_t>(host >> 8);
  c.client.bytes[3] = static_cast<std::uint8_t>(host);
  return c;
}

TEST(ConnectionMemory, AClosingLineFindsItsConnectionOnceWhileItIsFresh) {
  constexpr auto max_age = connection_memory::max_age;
  struct {
    const char* name;
    std::time_t tried, closed;
    connection closing;
    bool held;
  } cases[] = {
      {"the same connection", 1000, 1000, at("192.0.2.7", 22), true},
      {"the same, IPv6", 1000, 1000, at("2001:db8::7", 22), true},
      {"another port", 1000, 1000, at("192.0.2.7", 23), false},
      {"another address", 1000, 1000, at("192.0.2.8", 22), false},
      {"at the edge of its age", 1000, 1000 + max_age, at("192.0.2.7", 22), true},
      {"past its age: a new connection on the old port", 1000, 1001 + max_age,
       at("192.0.2.7", 22), false},
      {"a log whose time steps back", 1000, 900, at("192.0.2.7", 22), true},
  };
  // Every case starts from a new memory holding the same two connections, so no closing affects
  // the next case.
  for (const auto& c : cases) {
    connection_memory memory;
    memory.remember(at("192.0.2.7", 22), c.tried);
    memory.remember(at("2001:db8::7", 22), c.tried);
    EXPECT_EQ(memory.close(c.closing, c.closed), c.held) << c.name;
    EXPECT_FALSE(memory.close(c.closing, c.closed)) << c.name << ": forgotten at its close";
  }
}

// Many tries and closings over a few connections, so that they share places in the table:
// whatever the order, the memory answers as a plain set of connections does.
TEST(ConnectionMemory, AnswersAsASetDoesWhateverTheOrder) {
  // 30 connections keep the smallest table nearly half full, so runs wrap around its end.
  for (const std::size_t connections : {30, 500}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      connection_memory memory;
      std::set<std::string> model;
      // A fixed seed repeats the same sequence, so the seed and step in a failure message are
      // enough to reproduce it.
      std::mt19937 random(seed);
      for (int step = 0; step < 5000; ++step) {
        const connection c = nth(random() % connections);
        if (random() % 2 == 0) {
          // Every step uses the same time, so nothing grows stale and a set without ages is a true
          // model.
          memory.remember(c, 1000);
          model.insert(key_of(c));
        } else {
          // erase() returns 1 when the key was there, so both sides forget the connection in the
          // same step and must agree on whether it was held.
          ASSERT_EQ(memory.close(c, 1000), model.erase(key_of(c)) == 1)
              << connections << " connections, seed " << seed << ", step " << step;
        }
        // Compared after every step, so an entry lost or stored twice shows where it happens. The
        // set of keys below would hide a double.
        ASSERT_EQ(memory.size(), model.size()) << step;
      }
      std::set<std::string> held;
      for (const auto& e : memory.entries()) held.insert(key_of(e.where));
      EXPECT_EQ(held, model);
    }
  }
}

TEST(ConnectionMemory, ATryRenewsItsConnectionAndLinesWithoutTimeTakeTheLastOne) {
  connection_memory memory;
  const connection c = at("192.0.2.7", 22);
  memory.remember(c, 1000);
  memory.remember(c, 1500);
  memory.remember(at("192.0.2.8", 22), std::nullopt);  // at 1500
  // Held only because the second try replaced the first: counted from 1000, the connection would
  // be 500 seconds too old.
  EXPECT_TRUE(memory.close(c, 1500 + connection_memory::max_age));
  EXPECT_TRUE(memory.close(at("192.0.2.8", 22), std::nullopt));
  EXPECT_EQ(memory.size(), 0u);
}

TEST(ConnectionMemory, AFloodOfConnectionsThatNeverCloseStaysWithinCapacity) {
  connection_memory memory;
  constexpr std::size_t flood = connection_memory::capacity * 4;
  for (std::size_t i = 0; i < flood; ++i) {
    // The time moves on by one second per 1000 connections, so lower numbers are never newer than
    // higher ones.
    memory.remember(nth(i), static_cast<std::time_t>(1000 + i / 1000));
    ASSERT_LE(memory.size(), connection_memory::capacity) << i;
  }
  // Making room may drop several entries at once, but must leave the table at least seven eighths
  // full.
  EXPECT_GE(memory.size(), connection_memory::capacity * 7 / 8);
  const std::time_t now = 1000 + flood / 1000;
  EXPECT_TRUE(memory.close(nth(flood - 1), now)) << "the newest stays";
  EXPECT_FALSE(memory.close(nth(0), now)) << "the oldest went first";
}

TEST(ConnectionMemory, WhenFullWhatIsStaleGoesBeforeWhatIsFresh) {
  connection_memory memory;
  // Stops one short of capacity, so the fresh connection below takes the last place.
  for (std::size_t i = 0; i + 1 < connection_memory::capacity; ++i) memory.remember(nth(i), 1000);
  const connection fresh = at("192.0.2.7", 22);
  memory.remember(fresh, 1000 + connection_memory::max_age);
  // At this time the entries of 1000 are one second past their age, while the fresh one is one
  // second old. The sweep leaves that one and the newcomer.
  memory.remember(at("192.0.2.8", 22), 1001 + connection_memory::max_age);  // full: a sweep
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_TRUE(memory.close(fresh, 1001 + connection_memory::max_age));
  const auto entries = memory.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(key_of(entries[0].where), "192.0.2.8:22");
}

TEST(ConnectionMemory, EntriesAreWhatIsFreshOldestFirst) {
  connection_memory memory;
  memory.remember(at("192.0.2.1", 1), 100);  // stale by the last time
  // Stored before the older entry of 800, so the expected order can come only from the times, not
  // from the order of the calls.
  memory.remember(at("2001:db8::2", 2), 900);
  memory.remember(at("192.0.2.3", 3), 800);
  memory.remember(at("192.0.2.4", 4), 1000);
  std::string seen;
  for (const auto& e : memory.entries()) seen += key_of(e.where) + "@" + std::to_string(e.time) + " ";
  EXPECT_EQ(seen, "192.0.2.3:3@800 [2001:db8::2]:2@900 192.0.2.4:4@1000 ");
}

TEST(ConnectionKey, OneConnectionHasOneKey) {
  struct {
    connection c;
    std::string key;
  } written[] = {
      {at("192.0.2.7", 50000), "192.0.2.7:50000"},
      {at("::ffff:192.0.2.7", 1), "192.0.2.7:1"},
      {at("2001:DB8::1", 65535), "[2001:db8::1]:65535"},
      {at("::", 0), "[::]:0"},
  };
  // Goes from connection to key and back, comparing keys. An IPv4-mapped address must come out as
  // plain IPv4, so both ways of writing it share one key.
  for (const auto& w : written) {
    EXPECT_EQ(key_of(w.c), w.key);
    const auto back = connection_of(w.key);
    ASSERT_TRUE(back) << w.key;
    EXPECT_EQ(key_of(*back), w.key);
  }
  // Only the exact form key_of() writes is accepted. Capitals, a leading zero in the port, a
  // mapped address or brackets around IPv4 would otherwise give one connection a second key. Port
  // 65535 is read above, 65536 is refused here.
  for (const std::string other :
       {"", ":", "192.0.2.7", "192.0.2.7:", "192.0.2.7:65536", "192.0.2.7:-1", "192.0.2.7:022",
        "192.0.2.7: 22", "192.0.2.7:22 ", "2001:db8::1:22", "[192.0.2.7]:22", "[2001:db8::1]22",
        "[2001:DB8::1]:22", "[::ffff:192.0.2.7]:22", "host:22", "192.0.2.7:22:22"}) {
    EXPECT_FALSE(connection_of(other)) << other;
  }
}

}  // namespace
