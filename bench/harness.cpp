/*
 * Makes the inputs of the benchmark cases and runs their timed loop. Address text is computed from
 * an index alone, so a run can be repeated with the same keys, and the shuffles take fixed seeds
 * for the same reason. Engines and directories are handed out as references into one process-wide
 * pool, which keeps them alive until shutdown. The side-by-side loop times each contender apart
 * and reports nanoseconds per operation.
 */
#include "harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>

namespace thornwall_bench {
namespace {

std::uint32_t mix32(std::uint32_t n) { return n * 2654435761u; }  // odd multiplier: a bijection

std::uint64_t mix64(std::uint64_t n) {
  n += 0x9e3779b97f4a7c15ull;
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ull;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebull;
  return n ^ (n >> 31);
}

}  // namespace

std::string ipv4(std::uint32_t n) {
  const std::uint32_t x = mix32(n);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", x >> 24, (x >> 16) & 255, (x >> 8) & 255,
                x & 255);
  return text;
}

// n itself fills the third and fourth groups, which keeps addresses distinct whatever the hash
// puts in the last four: 65537 gives 2001:db8:1:1:...
std::string ipv6(std::uint32_t n) {
  const std::uint64_t x = mix64(n);
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x:%x:%x:%x:%x", n >> 16, n & 0xffff,
                static_cast<unsigned>((x >> 48) & 0xffff),
                static_cast<unsigned>((x >> 32) & 0xffff),
                static_cast<unsigned>((x >> 16) & 0xffff), static_cast<unsigned>(x & 0xffff));
  return text;
}

// Only the low 17 bits of n count, so addresses repeat from n = 131072 on. For example, 65794
// gives 198.19.1.2.
std::string banned_ipv4(std::uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "198.%u.%u.%u", 18 + ((n >> 16) & 1), (n >> 8) & 255, n & 255);
  return text;
}

std::vector<std::string> addresses(std::size_t n, std::uint32_t base,
                                   std::string (*make)(std::uint32_t)) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(base + static_cast<std::uint32_t>(i)));
  return out;
}

std::vector<std::string> shuffled(std::vector<std::string> v, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::shuffle(v.begin(), v.end(), random);
  return v;
}

std::string ban_list_text(std::size_t count, std::time_t t) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += banned_ipv4(static_cast<std::uint32_t>(i));
    text += '-';
    text += std::to_string(static_cast<long long>(t));
    text += '\n';
  }
  return text;
}

std::string count_text(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: 1234567 gets one at i = 1 and i = 4.
    // Without the i != 0 test, 100000 would start with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

thornwall_tests::TempDir& Pool::dir() {
  std::lock_guard<std::mutex> hold(mtx);
  dirs.push_back(std::make_unique<thornwall_tests::TempDir>());
  // The reference stays valid when the vector grows, because only the owning pointers move.
  return *dirs.back();
}

quorvan::thornwall& Pool::engine(const std::string& db, std::uint32_t fail_limit) {
  // Built before the lock is taken, so threads can construct engines in parallel.
  auto e = std::make_unique<quorvan::thornwall>(long_minutes, long_minutes, fail_limit, db);
  std::lock_guard<std::mutex> hold(mtx);
  engines.push_back(std::move(e));
  return *engines.back();
}

void Pool::shutdown() {
  std::vector<std::future<void>> stopping;
  for (auto& e : engines) stopping.push_back(std::async(std::launch::async, [&e] { e.reset(); }));
  // Every task refers to a slot of engines, so all must finish before the vector is cleared; the
  // directories go last, after the engines using them.
  for (auto& s : stopping) s.get();
  engines.clear();
  dirs.clear();
}

Pool& pool() {
  static Pool p;
  return p;
}

TrackedKeys::TrackedKeys(std::size_t n)
    : insert_order(shuffled(addresses(n, tracked_base, ipv4), 1)),
      probe_order(shuffled(insert_order, 2)) {}

void fill_each(const std::vector<std::string>& keys,
               const std::vector<std::function<void(const std::string&)>>& fillers) {
  for (const auto& fill : fillers) {
    for (const auto& k : keys) fill(k);
  }
}

void side_by_side(benchmark::State& state, const std::vector<Contender>& contenders,
                  std::size_t block) {
  std::vector<double> seconds(contenders.size(), 0.0);
  std::size_t start = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    double total = 0;
    for (std::size_t j = 0; j < contenders.size(); ++j) {
      // With three contenders, round 1 runs them in the order 1, 2, 0.
      const std::size_t c = (j + round) % contenders.size();
      const auto t0 = std::chrono::steady_clock::now();
      contenders[c].block(start, block);
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t0;
      seconds[c] += spent.count();
      total += spent.count();
    }
    start += block;
    ++round;
    state.SetIterationTime(total);
  }
  const double operations = static_cast<double>(state.iterations()) * static_cast<double>(block);
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    // 0.002 s over 10 iterations of 1000 operations gives 200 ns.
    state.counters[contenders[c].counter] = seconds[c] * 1e9 / operations;
  }
}

}  // namespace thornwall_bench
