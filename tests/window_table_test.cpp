// The daemon's window table against a node map on the same operations: random streams of adds,
// lookups and erases (by key, and while iterating as a sweep does) over keys of every length and
// several watches, through growth and the reuse of erased slots.
#include "window_table.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decider.hpp"

namespace {

using quorvan::_fail;
using quorvan::window_key;
using quorvan::window_table;

std::map<std::string, std::uint32_t> contents(const window_table& t) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& [window, record] : t) out[window] = record.fail_count;
  return out;
}

TEST(WindowTable, AgreesWithANodeMapOnRandomStreams) {
  std::mt19937 random(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  keys.push_back("2001:db8:1234:5678:9abc:def0:1234:5678");  // 39 bytes: in its slot
  keys.push_back("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127");  // 43 bytes: on the heap
  keys.push_back(std::string(200, 'k'));
  keys.push_back("");
  const std::vector<std::string> watches = {"", "file /var/log/auth.log", "journal ssh.service"};

  window_table table;
  std::map<std::string, std::uint32_t> model;
  for (int step = 0; step < 200000; ++step) {
    const std::string& key = keys[random() % keys.size()];
    const std::string& watch = watches[random() % watches.size()];
    const std::string window = window_key(key, watch);
    switch (random() % 8) {
      case 0:
      case 1: {
        const bool erased = table.erase_window(key, watch) != 0;
        ASSERT_EQ(erased, model.erase(window) != 0) << window;
        break;
      }
      case 2: {
        const bool erased = table.erase(window) != 0;
        ASSERT_EQ(erased, model.erase(window) != 0) << window;
        break;
      }
      default: {
        auto [it, fresh] = table.try_emplace_window(key, watch);
        ASSERT_EQ(fresh, model.count(window) == 0) << window;
        EXPECT_EQ(it->first, window);
        ++it->second.fail_count;
        ++model[window];
      }
    }
    if (step % 50000 == 49999) {
      // A sweep: erase every other window while iterating.
      bool drop = false;
      for (auto it = table.begin(); it != table.end();) {
        if ((drop = !drop)) {
          model.erase(it->first);
          it = table.erase(it);
        } else {
          ++it;
        }
      }
    }
    ASSERT_EQ(table.size(), model.size());
  }
  EXPECT_EQ(contents(table), model);
  for (const auto& [window, count] : model) EXPECT_EQ(table.at(window).fail_count, count);
  EXPECT_THROW(table.at("198.51.100.1"), std::out_of_range);
  EXPECT_THROW(table.at(window_key("192.0.0.1", "a watch never seen")), std::out_of_range);

  // Copies and moves keep every window, heap texts included, and leave the source as it was.
  window_table copy(table);
  EXPECT_EQ(contents(copy), model);
  window_table moved(std::move(copy));
  EXPECT_EQ(contents(moved), model);
  copy = moved;
  EXPECT_EQ(contents(copy), model);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(contents(moved), model);
}

// The decider counts the same with it as with a node map, watches and all.
TEST(WindowTable, TheDeciderCountsTheSameWithIt) {
  quorvan::policy p = quorvan::policy::basic(600, 3, 3600);
  p.watches = {"web"};
  p.per_watch["web"] = {300, 2, 600};
  quorvan::decider flat(p);
  quorvan::basic_decider<std::unordered_map<std::string, _fail>> nodes(p);
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "203.0.113." + std::to_string(random() % 40);
    const std::string watch = random() % 2 ? "web" : "";
    const std::time_t at = 1'766'400'000 + i * 7;
    if (i % 500 == 0) {
      EXPECT_EQ(flat.sweep(at).size(), nodes.sweep(at).size());
      EXPECT_EQ(flat.forget(key), nodes.forget(key));
    }
    const auto a = flat.attempt(key, at, nullptr, watch);
    const auto b = nodes.attempt(key, at, nullptr, watch);
    ASSERT_EQ(a.has_value(), b.has_value()) << i;
    if (a) {
      EXPECT_EQ(a->expires, b->expires);
    }
    ASSERT_EQ(flat.tracked(), nodes.tracked()) << i;
  }
}

}  // namespace
