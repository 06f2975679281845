// The merged whitelist over files: the fixed entries and a file's are one set, and a file
// changed in place or renamed into place is followed, a bad line left out, a removed file's
// entries dropped. Names are proven against a real DNS server in tests/e2e/whitelist_names.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "allow/allowlist.hpp"
#include "support/fake_sudo.hpp"

namespace {

using quorvan::allow::allowlist;
using quorvan::allow::options;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

bool holds(const allowlist& list, const char* text) {
  return list.now()->contains(*quorvan::address::parse(text));
}

// Waits, a few seconds at most, for the list to be swapped past generation.
bool swapped_past(const allowlist& list, std::uint64_t generation) {
  for (int i = 0; i < 500; ++i) {
    if (list.generation() > generation) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct logged {
  std::mutex mtx;
  std::vector<std::string> lines;
  allowlist::logger into() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> hold(mtx);
      lines.push_back(text);
    };
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> hold(mtx);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(Allowlist, AFileIsFollowedWrittenInPlaceRenamedIntoPlaceAndRemoved) {
  TempDir dir;
  const std::string path = dir.path() + "/office.list";
  write_file(path, "192.0.2.7\n198.51.100.0/24\nnot an entry\n");
  options o;
  o.fixed.add(*quorvan::address::parse_prefix("203.0.113.9"));
  o.files.push_back(path);
  logged log;
  auto made = allowlist::make(o, log.into());
  ASSERT_TRUE(made) << made.cause();
  allowlist& list = **made;
  int changes = 0;
  std::mutex changes_mtx;
  list.start([&] {
    std::lock_guard<std::mutex> hold(changes_mtx);
    ++changes;
  });
  EXPECT_TRUE(holds(list, "203.0.113.9"));
  EXPECT_TRUE(holds(list, "192.0.2.7"));
  EXPECT_TRUE(holds(list, "198.51.100.200"));
  EXPECT_FALSE(holds(list, "192.0.2.8"));
  EXPECT_TRUE(log.has(path + ":3: \"not an entry\" is not an address or prefix, nor a DNS name"));
  ASSERT_EQ(list.rows().size(), 1u);
  EXPECT_EQ(list.rows()[0].entries, 2u);
  EXPECT_EQ(list.rows()[0].bad_lines, 1u);

  // Written in place.
  std::uint64_t g = list.generation();
  write_file(path, "192.0.2.8\n");
  ASSERT_TRUE(swapped_past(list, g)) << "an edit in place is seen";
  EXPECT_TRUE(holds(list, "192.0.2.8"));
  EXPECT_FALSE(holds(list, "192.0.2.7"));
  EXPECT_TRUE(holds(list, "203.0.113.9")) << "the fixed entries stay";

  // Renamed into place, as editors and configuration tools write.
  g = list.generation();
  write_file(dir.path() + "/office.list.new", "192.0.2.9\n");
  ASSERT_EQ(::rename((dir.path() + "/office.list.new").c_str(), path.c_str()), 0);
  ASSERT_TRUE(swapped_past(list, g)) << "a rename into place is seen";
  EXPECT_TRUE(holds(list, "192.0.2.9"));
  EXPECT_FALSE(holds(list, "192.0.2.8"));

  // Another file of the directory changes nothing.
  g = list.generation();
  write_file(dir.path() + "/other.list", "192.0.2.10\n");
  write_file(path, "192.0.2.9\n192.0.2.11\n");
  ASSERT_TRUE(swapped_past(list, g));
  EXPECT_FALSE(holds(list, "192.0.2.10"));
  EXPECT_TRUE(holds(list, "192.0.2.11"));

  // Removed: its entries go, and it is waited for.
  g = list.generation();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(swapped_past(list, g));
  EXPECT_FALSE(holds(list, "192.0.2.9"));
  EXPECT_TRUE(holds(list, "203.0.113.9"));
  EXPECT_EQ(list.rows()[0].problem, "does not exist");
  list.stop();
  std::lock_guard<std::mutex> hold(changes_mtx);
  EXPECT_GE(changes, 4) << "each swap told";
}

TEST(Allowlist, AFixedListKeepsNoThreadAndAnswersAsItsSet) {
  options o;
  o.fixed.add(*quorvan::address::parse_prefix("192.0.2.0/24"));
  auto made = allowlist::make(o, [](const std::string&) {});
  ASSERT_TRUE(made) << made.cause();
  (*made)->start([] { FAIL() << "a fixed list never changes"; });
  EXPECT_TRUE((*made)->whitelisted("192.0.2.0/25"));
  EXPECT_TRUE((*made)->whitelisted("192.0.0.0/16")) << "a prefix holding a whitelisted address";
  EXPECT_FALSE((*made)->whitelisted("198.51.100.1"));
  EXPECT_TRUE((*made)->rows().empty());
}

}  // namespace
