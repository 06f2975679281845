// fail() on the path that does not ban, against the two floors a counter of failures per address
// cannot go below: an ordered map and a hash map, each behind one mutex, on the same keys. One
// thread runs case and floors side by side; several threads run them apart, as they contend for
// one lock in the engine and in the floors alike.
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "harness.hpp"

namespace thornwall_bench {
namespace {

using quorvan::_fail;
using quorvan::thornwall;

// The least a counter of failures per address can do: one lock, one lookup-or-insert, one count.
template <class Map>
struct CountingFloor {
  std::mutex mtx;
  Map records;  // guarded by mtx
  bool count(const std::string& address) {
    std::lock_guard<std::mutex> hold(mtx);
    _fail& r = records[address];
    if (r.fail_count++ == 0) r.first_fail = std::time(nullptr);
    return true;
  }
};

struct FailSet {
  thornwall& engine;
  CountingFloor<std::map<std::string, _fail>> ordered;
  CountingFloor<std::unordered_map<std::string, _fail>> hashed;
  explicit FailSet(std::size_t n) : engine(pool().engine(pool().dir().file("thornwall.db"))) {
    fill_each(cached<TrackedKeys>(n).insert_order,
              {[this](const std::string& k) { engine.fail(k); },
               [this](const std::string& k) { ordered.count(k); },
               [this](const std::string& k) { hashed.count(k); }});
  }
};

void fail_side_by_side(benchmark::State& state, std::size_t n) {
  FailSet& set = cached<FailSet>(n);
  const auto& probe = cached<TrackedKeys>(n).probe_order;
  side_by_side(
      state,
      {{"thornwall", over(probe, [&set](const std::string& a) { return set.engine.fail(a); })},
       {"ordered_map", over(probe, [&set](const std::string& a) { return set.ordered.count(a); })},
       {"hash_map", over(probe, [&set](const std::string& a) { return set.hashed.count(a); })}},
      512);
}

void fail_thornwall(benchmark::State& state, std::size_t n) {
  thornwall& e = cached<FailSet>(n).engine;
  probe_loop(state, cached<TrackedKeys>(n).probe_order,
             [&e](const std::string& a) { return e.fail(a); });
}

void fail_floor(benchmark::State& state, std::size_t n, bool hashed) {
  FailSet& set = cached<FailSet>(n);
  const auto& probe = cached<TrackedKeys>(n).probe_order;
  if (hashed) {
    probe_loop(state, probe, [&set](const std::string& a) { return set.hashed.count(a); });
  } else {
    probe_loop(state, probe, [&set](const std::string& a) { return set.ordered.count(a); });
  }
}

}  // namespace

void register_fail_cases(std::vector<Row>& rows) {
  for (std::size_t n : {1'000u, 100'000u, 1'000'000u}) {
    const std::string arg = "/tracked:" + std::to_string(n);
    const std::string paired = "fail/side_by_side" + arg;
    benchmark::RegisterBenchmark(paired.c_str(), fail_side_by_side, n)->UseManualTime();
    Row one{"fail, not banning: " + count_text(n) + " tracked, 1 thread",
            side(paired, "thornwall"),
            false,
            {{"ordered map + mutex", side(paired, "ordered_map")},
             {"hash map + mutex", side(paired, "hash_map")}},
            {}};
    if (n == 100'000) one.target = {Target::max_ratio, 1.2, "≤ 1.2x ordered map"};
    rows.push_back(one);
    // Threads contend for one lock in the engine and in the floors alike, so these run apart.
    for (int threads : {4, 16}) {
      for (auto* b :
           {benchmark::RegisterBenchmark(("fail/thornwall" + arg).c_str(), fail_thornwall, n),
            benchmark::RegisterBenchmark(("fail/floor_ordered_map" + arg).c_str(), fail_floor, n,
                                         false),
            benchmark::RegisterBenchmark(("fail/floor_hash_map" + arg).c_str(), fail_floor, n,
                                         true)}) {
        b->Threads(threads)->UseRealTime();
      }
      rows.push_back({"fail, not banning: " + count_text(n) + " tracked, " +
                          std::to_string(threads) + " threads",
                      key("fail/thornwall" + arg, threads),
                      false,
                      {{"ordered map + mutex", key("fail/floor_ordered_map" + arg, threads)},
                       {"hash map + mutex", key("fail/floor_hash_map" + arg, threads)}},
                      {}});
    }
  }
}

}  // namespace thornwall_bench
