// What every family of cases shares: the addresses they feed the engine, the engines and
// directories that live until the end of the run, states built once per size, and the
// side-by-side loop that gives a case and its floors the same work in turn. A family lives in a
// file of its own (fail_cases.cpp, ...) and adds its benchmarks and its rows of the summary table
// in one register function, which thornwall_bench.cpp calls in the order the table lists them.
//
// Threading: cases of one family may run on several threads at once; cached() and pool() lock
// their own state, the address makers have none.
#ifndef THORNWALL_BENCH_HARNESS_HPP
#define THORNWALL_BENCH_HARNESS_HPP

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "summary.hpp"
#include "support/fake_sudo.hpp"
#include "thornwall/thornwall.hpp"

namespace thornwall_bench {

// Engines are built with a ban duration and failure window of about two years and a failure
// limit that is never reached, so no worker sweep lifts or drops anything while a case runs, and
// no fail() case bans.
inline constexpr std::uint32_t long_minutes = 1'000'000;
inline constexpr std::uint32_t never = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------------------------------------
// Addresses. Each kind comes from its own range of a bijection, so no two are equal.

// Client addresses spread over the whole IPv4 space, as on a public login service.
std::string ipv4(std::uint32_t n);
// Full eight-group IPv6 text in the documentation prefix, up to 39 characters.
std::string ipv6(std::uint32_t n);
// Banned addresses come from the range set aside for benchmarking (198.18.0.0/15).
std::string banned_ipv4(std::uint32_t n);

inline constexpr std::uint32_t tracked_base = 0;
inline constexpr std::uint32_t whitelist_base = 1u << 28;
inline constexpr std::uint32_t stranger_base = 1u << 29;

// make(base), make(base + 1), ... n of them.
std::vector<std::string> addresses(std::size_t n, std::uint32_t base,
                                   std::string (*make)(std::uint32_t));
std::vector<std::string> shuffled(std::vector<std::string> v, std::uint32_t seed);

// The ban list file's form of count bans recorded at t.
std::string ban_list_text(std::size_t count, std::time_t t);

// 100000 -> "100,000", as the table writes sizes.
std::string count_text(std::size_t n);

// The table's key of a counter that a side-by-side case sets for one contender.
inline std::string side(const std::string& name, const std::string& counter) {
  return key(name) + "#" + counter;
}

// ---------------------------------------------------------------------------------------------
// Engines and their directories live until the end of the run; stopping an engine takes about a
// second (its worker's sleep), so they are all stopped at once at the end.

struct Pool {
  std::mutex mtx;
  std::vector<std::unique_ptr<thornwall_tests::TempDir>> dirs;  // guarded by mtx
  std::vector<std::unique_ptr<quorvan::thornwall>> engines;     // guarded by mtx

  thornwall_tests::TempDir& dir();
  quorvan::thornwall& engine(const std::string& db, std::uint32_t fail_limit = never);
  // Called once, after every case has run.
  void shutdown();
};

Pool& pool();

// One state per size, built on first use by whichever thread gets there first.
template <class State>
State& cached(std::size_t n) {
  static std::mutex mtx;
  static std::map<std::size_t, std::unique_ptr<State>> states;  // guarded by mtx
  std::lock_guard<std::mutex> hold(mtx);
  auto& slot = states[n];
  if (!slot) slot = std::make_unique<State>(n);
  return *slot;
}

// n tracked IPv4 addresses: the keys of the fail() cases, which the sweep cases fill too.
struct TrackedKeys {
  std::vector<std::string> insert_order;  // random
  std::vector<std::string> probe_order;   // another random order, walked by the timed loop
  explicit TrackedKeys(std::size_t n);
};

// Fills several structures with the same keys, one whole structure after the other and all at one
// moment, so that each gets a compact stretch of the heap laid out like the others. (Filled at
// different moments, one lands in holes that other cases left; filled key by key in turn, their
// nodes for one key lie side by side, and whichever runs second in a block finds its lines
// already fetched by the first. Either showed on this machine as up to 40% between two identical
// maps.)
void fill_each(const std::vector<std::string>& keys,
               const std::vector<std::function<void(const std::string&)>>& fillers);

// A multi-threaded case's loop: each thread walks probe from its own offset, wrapping around.
template <class Count>
void probe_loop(benchmark::State& state, const std::vector<std::string>& probe, Count count) {
  std::size_t i = probe.size() * static_cast<std::size_t>(state.thread_index()) /
                  static_cast<std::size_t>(state.threads());
  for (auto _ : state) {
    benchmark::DoNotOptimize(count(probe[i]));
    if (++i == probe.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// Single-threaded cases run their contenders side by side: each iteration gives every contender
// the same block of work in turn (the order rotating from one iteration to the next), timed
// apart. Whatever the machine's neighbours do to caches and memory then falls on case and floor
// alike, which separate runs of a few hundred milliseconds each cannot promise. Each contender's
// time per operation becomes a counter named after it.
using Block = std::function<void(std::size_t start, std::size_t count)>;
struct Contender {
  std::string counter;
  Block block;
};

// Runs op on count items of probe from start on, wrapping around.
template <class Item, class Op>
Block over(const std::vector<Item>& probe, Op op) {
  return [&probe, op](std::size_t start, std::size_t count) mutable {
    std::size_t i = start % probe.size();
    for (std::size_t k = 0; k < count; ++k) {
      benchmark::DoNotOptimize(op(probe[i]));
      if (++i == probe.size()) i = 0;
    }
  };
}

// The case's manual time is the sum over all contenders; register it with UseManualTime().
void side_by_side(benchmark::State& state, const std::vector<Contender>& contenders,
                  std::size_t block);

// ---------------------------------------------------------------------------------------------
// The families, each in its own file. Each registers its benchmarks and appends its table rows.

void register_fail_cases(std::vector<Row>& rows);       // fail_cases.cpp
void register_whitelist_cases(std::vector<Row>& rows);  // whitelist_cases.cpp
// whitelist_lookup_cases.cpp, built when the daemon's address part is (THORNWALL_BENCH_DAEMON)
void register_whitelist_lookup_cases(std::vector<Row>& rows);
// connection_memory_cases.cpp, built with the daemon's patterns part (THORNWALL_BENCH_DAEMON)
void register_connection_memory_cases(std::vector<Row>& rows);
// allow_lookup_cases.cpp, built with the daemon's whitelist part (THORNWALL_BENCH_DAEMON)
void register_allow_lookup_cases(std::vector<Row>& rows);
void register_ban_cases(std::vector<Row>& rows);        // ban_cases.cpp
void register_sweep_cases(std::vector<Row>& rows);      // sweep_cases.cpp
void register_memory_cases(std::vector<Row>& rows);     // memory_cases.cpp

}  // namespace thornwall_bench

#endif  // THORNWALL_BENCH_HARNESS_HPP
