// Memory: heap bytes per record at 100,000 records, as the bench binary's own operator new counts
// them (heap_count.hpp). Failure records beside a bare ordered map of the same keys, bans beside
// a vector sized exactly for them, IPv4 and IPv6.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "heap_count.hpp"

namespace thornwall_bench {
namespace {

using quorvan::_ban;
using quorvan::_fail;
using quorvan::thornwall;
using thornwall_tests::TempDir;

// Divisor for every per-record figure here. The labels and the printed target spell out 100,000
// themselves, so a new value has to be carried into them by hand.
constexpr std::size_t memory_records = 100'000;

// Both failure cases build their keys here, so the engine and the bare map store the same strings.
std::vector<std::string> memory_keys(bool v6) {
  return v6 ? addresses(memory_records, tracked_base, ipv6)
            : addresses(memory_records, tracked_base, ipv4);
}

void report_bytes(benchmark::State& state, std::int64_t bytes, std::int64_t blocks) {
  // Plain counters: the library neither scales them by time nor by iterations. 12,000,000 bytes
  // kept over 100,000 records is reported as 120. Both inputs are signed, so a net release shows
  // as a negative figure instead of wrapping.
  state.counters[bytes_counter] = static_cast<double>(bytes) / memory_records;
  state.counters["allocations_per_record"] = static_cast<double>(blocks) / memory_records;
}

// The keys and the engine exist before the first snapshot, so their cost stays out. What is
// counted is whatever the engine still holds after one fail() per key, including spare capacity in
// its containers, spread over the records.
void memory_fail_thornwall(benchmark::State& state, bool v6) {
  const auto keys = memory_keys(v6);
  for (auto _ : state) {
    thornwall& e = pool().engine(pool().dir().file("thornwall.db"));
    const HeapSnapshot before = heap_now();
    for (const auto& k : keys) e.fail(k);
    const HeapSnapshot after = heap_now();
    report_bytes(state, after.bytes - before.bytes, after.blocks - before.blocks);
  }
}

void memory_fail_floor(benchmark::State& state, bool v6) {
  const auto keys = memory_keys(v6);
  for (auto _ : state) {
    const HeapSnapshot before = heap_now();
    // Allocated after the first snapshot, so the map object itself is counted along with its nodes
    // and key copies; it adds a single block across 100,000 records. The map must still be alive
    // at the second snapshot.
    auto records = std::make_unique<std::map<std::string, _fail>>();
    for (const auto& k : keys) (*records)[k] = _fail{1, 1};
    const HeapSnapshot after = heap_now();
    report_bytes(state, after.bytes - before.bytes, after.blocks - before.blocks);
  }
}

// Builds one line per ban, address, hyphen, time, with the clock read once so that all lines carry
// the same time. The addresses come from the same index range and generators as in
// memory_ban_floor; change both together or the two cases stop being comparable.
std::string ban_list_of(bool v6) {
  std::string text;
  const auto t = std::to_string(static_cast<long long>(std::time(nullptr)));
  for (std::size_t i = 0; i < memory_records; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    text += (v6 ? ipv6(n) : banned_ipv4(n)) + "-" + t + "\n";
  }
  return text;
}

// Bans reach the engine through its ban list file here: a hundred thousand ban() calls would each
// run a command and rewrite the whole file. The engine's own footprint, measured with an empty
// list, is taken off.
void memory_ban_thornwall(benchmark::State& state, bool v6) {
  TempDir& dir = pool().dir();
  // Written once, ahead of the loop, so that building the text and the file falls outside both
  // measurements.
  thornwall_tests::write_file(dir.file("full.db"), ban_list_of(v6));
  for (auto _ : state) {
    HeapSnapshot before = heap_now();
    pool().engine(dir.file("empty.db"));
    HeapSnapshot after = heap_now();
    // The values are positional: blocks first, then bytes.
    const HeapSnapshot empty{after.blocks - before.blocks, after.bytes - before.bytes};
    before = heap_now();
    pool().engine(dir.file("full.db"));
    after = heap_now();
    report_bytes(state, after.bytes - before.bytes - empty.bytes,
                 after.blocks - before.blocks - empty.blocks);
  }
}

// Floor: the same bans in a vector sized exactly for them.
void memory_ban_floor(benchmark::State& state, bool v6) {
  for (auto _ : state) {
    // The source strings are complete before the first snapshot, so their own heap is not counted.
    std::vector<std::string> ips;
    ips.reserve(memory_records);
    for (std::size_t i = 0; i < memory_records; ++i) {
      const auto n = static_cast<std::uint32_t>(i);
      ips.push_back(v6 ? ipv6(n) : banned_ipv4(n));
    }
    const HeapSnapshot before = heap_now();
    auto bans = std::make_unique<std::vector<_ban>>();
    // Keeps growth slack out of the floor: a vector that doubled its way up from one element would
    // end with 131,072 slots for 100,000 bans.
    bans->reserve(memory_records);
    // Each address is copied, not moved. A moved string could bring along a buffer allocated
    // before the first snapshot, and the difference would miss it.
    for (auto& ip : ips) bans->push_back(_ban{ip, 0});
    const HeapSnapshot after = heap_now();
    report_bytes(state, after.bytes - before.bytes, after.blocks - before.blocks);
  }
}

}  // namespace

// Registers four cases per address family and adds two table rows that refer to them by name. The
// names in the rows must match the registered ones exactly, since the summary finds results by
// that text and leaves out a row whose case it cannot find.
void register_memory_cases(std::vector<Row>& rows) {
  for (bool v6 : {false, true}) {
    const std::string family = v6 ? "ipv6" : "ipv4";
    const std::string label = v6 ? "IPv6" : "IPv4";
    for (auto* b : {benchmark::RegisterBenchmark(("memory/thornwall_fail_record/" + family).c_str(),
                                                 memory_fail_thornwall, v6),
                    benchmark::RegisterBenchmark(("memory/floor_ordered_map/" + family).c_str(),
                                                 memory_fail_floor, v6),
                    benchmark::RegisterBenchmark(("memory/thornwall_ban/" + family).c_str(),
                                                 memory_ban_thornwall, v6),
                    benchmark::RegisterBenchmark(("memory/floor_ban_vector/" + family).c_str(),
                                                 memory_ban_floor, v6)}) {
      // One pass is enough: the result is a heap count, not a timing, and report_bytes overwrites
      // the counters on each pass anyway.
      b->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
    }
    Row fails{"heap per failure record, " + label + ", 100,000 records",
              key("memory/thornwall_fail_record/" + family),
              true,
              {{"bare ordered map of the same keys", key("memory/floor_ordered_map/" + family)}},
              {}};
    // Only the IPv4 row has a limit; the IPv6 row is printed without a verdict.
    if (!v6) fails.target = {Target::max_bytes, 120, "≤ 120 B"};
    rows.push_back(fails);
    rows.push_back({"heap per ban, " + label + ", 100,000 bans",
                    key("memory/thornwall_ban/" + family),
                    true,
                    {{"vector sized exactly", key("memory/floor_ban_vector/" + family)}},
                    {}});
  }
}

}  // namespace thornwall_bench
