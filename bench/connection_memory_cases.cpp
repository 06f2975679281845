// The sshd recogniser's memory of connections (patterns/connection_memory.hpp), which every
// counted try and every closing line of a followed log or a scan goes through. Two loads run
// side by side with a hash set of the same keys (the least a set of connections costs): a busy
// host's, where each connection tries once and closes while 100 others are open, and a flood of
// tries whose connections never close (the login grace time ends them without a line), which
// fills the memory to its bound and makes it evict. A flood must cost a small multiple of the
// busy host's load, eviction included: the memory rebuilds its table a part at a time, and a
// table whose survivors bunch up would show here as a hundredfold.
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "harness.hpp"
#include "patterns/connection_memory.hpp"

namespace thornwall_bench {
namespace {

using quorvan::patterns::connection;
using quorvan::patterns::connection_memory;

constexpr std::size_t distinct = std::size_t{1} << 20;
constexpr std::size_t open_at_once = 100;
constexpr std::time_t log_time = 1797964633;

// Distinct IPv4 connections: 10.0.0.0/8, a few ports each.
struct Connections {
  std::vector<connection> all;
  explicit Connections(std::size_t n) {
    all.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      connection& c = all[i];
      c.client.is_v4 = true;
      const std::size_t host = i / 4 + 1;
      c.client.bytes[0] = 10;
      c.client.bytes[1] = static_cast<std::uint8_t>(host >> 16);
      c.client.bytes[2] = static_cast<std::uint8_t>(host >> 8);
      c.client.bytes[3] = static_cast<std::uint8_t>(host);
      c.port = static_cast<std::uint16_t>(40000 + i % 4);
    }
  }
};

struct key_hash {
  std::size_t operator()(const connection& c) const {
    std::uint64_t w = 0;
    std::memcpy(&w, c.client.bytes.data(), 8);
    return static_cast<std::size_t>((w ^ c.port) * 0x9e3779b97f4a7c15ull >> 7);
  }
};
struct key_equal {
  bool operator()(const connection& a, const connection& b) const {
    return a.port == b.port && a.client.is_v4 == b.client.is_v4 && a.client.bytes == b.client.bytes;
  }
};

void side_by_side_cases(benchmark::State& state) {
  const auto& c = cached<Connections>(distinct).all;
  connection_memory busy, flood;
  std::unordered_set<connection, key_hash, key_equal> floor;
  auto busy_block = [&](std::size_t start, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = (start + k) % distinct;
      busy.remember(c[i], log_time);
      benchmark::DoNotOptimize(busy.close(c[(i + distinct - open_at_once) % distinct], log_time));
    }
  };
  auto floor_block = [&](std::size_t start, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = (start + k) % distinct;
      floor.insert(c[i]);
      benchmark::DoNotOptimize(floor.erase(c[(i + distinct - open_at_once) % distinct]));
    }
  };
  auto flood_block = [&](std::size_t start, std::size_t count) {
    // All at one log time, as sshd -E's lines (which have none) give them: nothing is stale,
    // and no time tells the oldest apart.
    for (std::size_t k = 0; k < count; ++k) flood.remember(c[(start + k) % distinct], log_time);
    benchmark::DoNotOptimize(flood.size());
  };
  side_by_side(state,
               {{"busy", busy_block}, {"flood", flood_block}, {"hash_set", floor_block}}, 512);
}

}  // namespace

void register_connection_memory_cases(std::vector<Row>& rows) {
  const std::string name = "connection_memory/side_by_side";
  benchmark::RegisterBenchmark(name.c_str(), side_by_side_cases)->UseManualTime();
  const Floor set{"hash set: insert and erase", side(name, "hash_set")};
  rows.push_back({"connection memory: a try and its closing line, " + count_text(open_at_once) +
                      " connections open",
                  side(name, "busy"),
                  false,
                  {set},
                  {Target::max_ratio, 2.0, "≤ 2x hash set"}});
  rows.push_back({"connection memory: a try in a flood of connections that never close, "
                  "eviction included",
                  side(name, "flood"),
                  false,
                  {{"a try and its closing line", side(name, "busy")}, set},
                  {Target::max_ratio, 10.0, "≤ 10x a try and its closing line"}});
}

}  // namespace thornwall_bench
