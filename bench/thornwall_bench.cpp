// What the engine costs its host, each case beside a floor measured in the same run: the bare
// structure or system call the engine cannot do without. Figures are ratios so that a noisy,
// shared machine still gives a fair comparison. Run through scripts/bench.sh, which prints the
// summary table at the end.
//
// Firewall commands go to the tests' stand-in sudo only; the binary refuses to start when "sudo"
// on PATH is anything else. Engines are built with a ban duration and failure window of about two
// years and a failure limit that is never reached, so no worker sweep lifts or drops anything
// while a case runs, and no fail() case bans.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "heap_count.hpp"
#include "summary.hpp"
#include "support/fake_sudo.hpp"
#include "support/test_access.hpp"
#include "thornwall/thornwall.hpp"

namespace thornwall_bench {
namespace {

using quorvan::_ban;
using quorvan::_fail;
using quorvan::thornwall;
using access = quorvan::thornwall_test_access;
using thornwall_tests::TempDir;

constexpr std::uint32_t long_minutes = 1'000'000;  // ban duration and window: nothing expires
constexpr std::uint32_t never = std::numeric_limits<std::uint32_t>::max();  // failure limit

// ---------------------------------------------------------------------------------------------
// Addresses. Each kind comes from its own range of a bijection, so no two are equal.

std::uint32_t mix32(std::uint32_t n) { return n * 2654435761u; }  // odd multiplier: a bijection

std::uint64_t mix64(std::uint64_t n) {
  n += 0x9e3779b97f4a7c15ull;
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ull;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebull;
  return n ^ (n >> 31);
}

// Client addresses spread over the whole IPv4 space, as on a public login service.
std::string ipv4(std::uint32_t n) {
  const std::uint32_t x = mix32(n);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", x >> 24, (x >> 16) & 255, (x >> 8) & 255,
                x & 255);
  return text;
}

// Full eight-group IPv6 text in the documentation prefix, up to 39 characters.
std::string ipv6(std::uint32_t n) {
  const std::uint64_t x = mix64(n);
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x:%x:%x:%x:%x", n >> 16, n & 0xffff,
                static_cast<unsigned>((x >> 48) & 0xffff),
                static_cast<unsigned>((x >> 32) & 0xffff),
                static_cast<unsigned>((x >> 16) & 0xffff), static_cast<unsigned>(x & 0xffff));
  return text;
}

// Banned addresses come from the range set aside for benchmarking (198.18.0.0/15).
std::string banned_ipv4(std::uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "198.%u.%u.%u", 18 + ((n >> 16) & 1), (n >> 8) & 255, n & 255);
  return text;
}

constexpr std::uint32_t tracked_base = 0;
constexpr std::uint32_t whitelist_base = 1u << 28;
constexpr std::uint32_t stranger_base = 1u << 29;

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

// The ban list file's form of count bans recorded at t.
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

// ---------------------------------------------------------------------------------------------
// Engines and their directories live until the end of the run; stopping an engine takes about a
// second (its worker's sleep), so they are all stopped at once at the end.

struct Pool {
  std::mutex mtx;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<thornwall>> engines;

  TempDir& dir() {
    std::lock_guard<std::mutex> hold(mtx);
    dirs.push_back(std::make_unique<TempDir>());
    return *dirs.back();
  }
  thornwall& engine(const std::string& db, std::uint32_t fail_limit = never) {
    auto e = std::make_unique<thornwall>(long_minutes, long_minutes, fail_limit, db);
    std::lock_guard<std::mutex> hold(mtx);
    engines.push_back(std::move(e));
    return *engines.back();
  }
  void shutdown() {
    std::vector<std::future<void>> stopping;
    for (auto& e : engines) stopping.push_back(std::async(std::launch::async, [&e] { e.reset(); }));
    for (auto& s : stopping) s.get();
    engines.clear();
    dirs.clear();
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

// One state per size, built on first use by whichever thread gets there first.
template <class State>
State& cached(std::size_t n) {
  static std::mutex mtx;
  static std::map<std::size_t, std::unique_ptr<State>> states;
  std::lock_guard<std::mutex> hold(mtx);
  auto& slot = states[n];
  if (!slot) slot = std::make_unique<State>(n);
  return *slot;
}

// ---------------------------------------------------------------------------------------------
// fail() on the path that does not ban, and its two floors on the same keys.

struct TrackedKeys {
  std::vector<std::string> insert_order;  // random
  std::vector<std::string> probe_order;   // another random order, walked by the timed loop
  explicit TrackedKeys(std::size_t n)
      : insert_order(shuffled(addresses(n, tracked_base, ipv4), 1)),
        probe_order(shuffled(insert_order, 2)) {}
};

// The least a counter of failures per address can do: one lock, one lookup-or-insert, one count.
template <class Map>
struct CountingFloor {
  std::mutex mtx;
  Map records;
  bool count(const std::string& address) {
    std::lock_guard<std::mutex> hold(mtx);
    _fail& r = records[address];
    if (r.fail_count++ == 0) r.first_fail = std::time(nullptr);
    return true;
  }
};

// Fills several structures with the same keys, one whole structure after the other and all at one
// moment, so that each gets a compact stretch of the heap laid out like the others. (Filled at
// different moments, one lands in holes that other cases left; filled key by key in turn, their
// nodes for one key lie side by side, and whichever runs second in a block finds its lines
// already fetched by the first. Either showed on this machine as up to 40% between two identical
// maps.)
void fill_each(const std::vector<std::string>& keys,
               const std::vector<std::function<void(const std::string&)>>& fillers) {
  for (const auto& fill : fillers) {
    for (const auto& k : keys) fill(k);
  }
}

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

// Runs op on count keys of probe from start on, wrapping around.
template <class Op>
Block over(const std::vector<std::string>& probe, Op op) {
  return [&probe, op](std::size_t start, std::size_t count) mutable {
    std::size_t i = start % probe.size();
    for (std::size_t k = 0; k < count; ++k) {
      benchmark::DoNotOptimize(op(probe[i]));
      if (++i == probe.size()) i = 0;
    }
  };
}

void side_by_side(benchmark::State& state, const std::vector<Contender>& contenders,
                  std::size_t block) {
  std::vector<double> seconds(contenders.size(), 0.0);
  std::size_t start = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    double total = 0;
    for (std::size_t j = 0; j < contenders.size(); ++j) {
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
    state.counters[contenders[c].counter] = seconds[c] * 1e9 / operations;
  }
}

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

// ---------------------------------------------------------------------------------------------
// fail() of a whitelisted address and of a stranger, against whitelists of n entries.

constexpr std::size_t strangers = 1000;

struct WhitelistKeys {
  std::vector<std::string> entries;     // in the order added
  std::vector<std::string> probe;       // the entries in a random order: the average position
  std::vector<std::string> strangers_;  // tracked, never whitelisted
  explicit WhitelistKeys(std::size_t n)
      : entries(shuffled(addresses(n, whitelist_base, ipv4), 3)),
        probe(shuffled(entries, 4)),
        strangers_(shuffled(addresses(strangers, stranger_base, ipv4), 5)) {}
};

// The whitelist as a bare list searched from the front, and, for comparison, as a hash set;
// strangers are counted in an ordered map as fail() must. The engine under test lives here too,
// so that its records and the floor's are filled together.
struct WhitelistFloor {
  std::mutex mtx;
  std::vector<std::string> list;
  std::unordered_set<std::string> set;
  std::map<std::string, _fail> records;
  thornwall& engine;  // whitelisted the same entries; strangers counted beside the floor's
  explicit WhitelistFloor(std::size_t n)
      : engine(pool().engine(pool().dir().file("thornwall.db"))) {
    const auto& keys = cached<WhitelistKeys>(n);
    engine.add_white_list(keys.entries);
    list = keys.entries;
    set.insert(list.begin(), list.end());
    fill_each(keys.strangers_, {[this](const std::string& k) { engine.fail(k); },
                                [this](const std::string& k) { records[k].fail_count = 1; }});
  }
  bool listed(const std::string& a) const {
    return std::find(list.begin(), list.end(), a) != list.end();
  }
  bool count(const std::string& a) {
    _fail& r = records[a];
    if (r.fail_count++ == 0) r.first_fail = std::time(nullptr);
    return true;
  }
  bool linear(const std::string& a) {
    std::lock_guard<std::mutex> hold(mtx);
    if (listed(a)) return false;
    return count(a);
  }
  bool hashed(const std::string& a) {
    std::lock_guard<std::mutex> hold(mtx);
    if (set.count(a) != 0) return false;
    return count(a);
  }
};

void whitelist_side_by_side(benchmark::State& state, std::size_t n, bool listed) {
  const auto& keys = cached<WhitelistKeys>(n);
  WhitelistFloor& f = cached<WhitelistFloor>(n);
  thornwall& e = f.engine;
  const auto& probe = listed ? keys.probe : keys.strangers_;
  std::vector<Contender> contenders = {
      {"thornwall", over(probe, [&e](const std::string& a) { return e.fail(a); })},
      {"linear", over(probe, [&f](const std::string& a) { return f.linear(a); })}};
  if (!listed) {
    contenders.push_back(
        {"hashed", over(probe, [&f](const std::string& a) { return f.hashed(a); })});
  }
  // About a tenth of a millisecond of work per contender and block at every size.
  side_by_side(state, contenders, std::max<std::size_t>(1, 100'000 / n));
}

// ---------------------------------------------------------------------------------------------
// Recording one ban with n bans in force.

struct BanEngine {
  TempDir& dir;
  thornwall& engine;
  std::size_t in_force;
  std::uint32_t next;  // the next address to ban
  std::string floor_content;
  explicit BanEngine(std::size_t n)
      : dir(pool().dir()),
        engine((thornwall_tests::write_file(dir.file("thornwall.db"),
                                            ban_list_text(n, std::time(nullptr))),
                pool().engine(dir.file("thornwall.db")))),
        in_force(n),
        next(static_cast<std::uint32_t>(n)),
        floor_content(ban_list_text(n + 1, std::time(nullptr))) {}
};

// The whole ban(): the stand-in firewall command, the record and the durable rewrite. The record
// is lifted again untimed, so that every iteration finds n bans in force.
void ban_thornwall(benchmark::State& state, std::size_t n) {
  BanEngine& b = cached<BanEngine>(n);
  for (auto _ : state) {
    const bool ok = b.engine.ban(banned_ipv4(b.next++));
    state.PauseTiming();
    const bool lifted = access::unban(b.engine, b.in_force);
    state.ResumeTiming();
    if (!ok || !lifted) {
      state.SkipWithError("ban or unban failed");
      break;
    }
  }
}

// The durable rewrite alone, as ban() makes it after appending its record.
// The stand-in firewall command alone: the shell, the stand-in script and its own children.
void command_stand_in(benchmark::State& state) {
  BanEngine& b = cached<BanEngine>(100);
  for (auto _ : state) {
    if (!access::ufw_ban(b.engine, banned_ipv4(b.next++))) {
      state.SkipWithError("ufw_ban failed");
      break;
    }
  }
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void rewrite_side_by_side(benchmark::State& state, std::size_t n) {
  BanEngine& b = cached<BanEngine>(n);
  const std::string path = b.dir.file("floor.db");
  const std::string temporary = path + ".tmp";
  bool ok = true;
  auto write_synced = [&](const std::string& target) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = fd >= 0 && write_all(fd, b.floor_content) && ::fsync(fd) == 0 && ok;
    if (fd >= 0) ::close(fd);
  };
  side_by_side(
      state,
      {{"thornwall", [&](std::size_t, std::size_t) { ok = access::update_db(b.engine) && ok; }},
       {"write_fsync", [&](std::size_t, std::size_t) { write_synced(path); }},
       {"replace_durably",
        [&](std::size_t, std::size_t) {
          write_synced(temporary);
          ok = ::rename(temporary.c_str(), path.c_str()) == 0 && ok;
          int dir = ::open(b.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ok = dir >= 0 && ::fsync(dir) == 0 && ok;
          if (dir >= 0) ::close(dir);
        }}},
      1);
  if (!ok) state.SkipWithError("a rewrite failed");
}

// ---------------------------------------------------------------------------------------------
// One sweep pass with nothing due: how long it holds each lock.

constexpr std::size_t sweep_records = 100'000;
constexpr std::size_t sweep_bans = 10'000;

// Engines with both kinds of record, with bans only and with failure records only, and the floor's
// bare containers, filled together (fill_each).
struct SweepSet {
  TempDir& dir;
  std::mutex ban_mtx, fail_mtx;
  std::vector<_ban> bans;
  std::map<std::string, _fail> fails;
  std::vector<thornwall*> engines;  // by kind: 0 both, 1 bans only, 2 failure records only

  explicit SweepSet(std::size_t) : dir(pool().dir()) {
    const std::time_t now = std::time(nullptr);
    thornwall_tests::write_file(dir.file("bans.db"), ban_list_text(sweep_bans, now));
    engines = {&pool().engine(dir.file("bans.db")), &pool().engine(dir.file("bans.db")),
               &pool().engine(dir.file("none.db"))};
    for (std::size_t i = 0; i < sweep_bans; ++i) {
      bans.push_back(_ban{banned_ipv4(static_cast<std::uint32_t>(i)), now});
    }
    fill_each(cached<TrackedKeys>(sweep_records).insert_order,
              {[this](const std::string& k) { engines[0]->fail(k); },
               [this](const std::string& k) { engines[2]->fail(k); },
               [this, now](const std::string& k) {
                 fails[k] = _fail{now, 1};
               }});
  }
  // The floor's passes: the same walks over bare containers, with the clock read once per pass.
  std::size_t ban_pass() {
    std::lock_guard<std::mutex> hold(ban_mtx);
    const std::time_t now = std::time(nullptr);
    const double duration = long_minutes * 60.0;
    std::size_t due = 0;
    for (const auto& b : bans) due += std::difftime(now, b.ban_time) >= duration;
    return due;
  }
  std::size_t fail_pass() {
    std::lock_guard<std::mutex> hold(fail_mtx);
    const std::time_t now = std::time(nullptr);
    const double interval = long_minutes * 60.0;
    std::size_t due = 0;
    for (const auto& [address, r] : fails) due += std::difftime(now, r.first_fail) >= interval;
    return due;
  }
};

void sweep_side_by_side(benchmark::State& state, std::size_t kind) {
  SweepSet& f = cached<SweepSet>(0);
  thornwall& e = *f.engines[kind];
  side_by_side(state,
               {{"thornwall", [&e](std::size_t, std::size_t) { access::sweep(e); }},
                {"bare_walk",
                 [&f, kind](std::size_t, std::size_t) {
                   std::size_t due = 0;
                   if (kind != 2) due += f.ban_pass();
                   if (kind != 1) due += f.fail_pass();
                   benchmark::DoNotOptimize(due);
                 }}},
               1);
}

// ---------------------------------------------------------------------------------------------
// Memory: heap bytes per record at 100,000 records.

constexpr std::size_t memory_records = 100'000;

std::vector<std::string> memory_keys(bool v6) {
  return v6 ? addresses(memory_records, tracked_base, ipv6)
            : addresses(memory_records, tracked_base, ipv4);
}

void report_bytes(benchmark::State& state, std::int64_t bytes, std::int64_t blocks) {
  state.counters[bytes_counter] = static_cast<double>(bytes) / memory_records;
  state.counters["allocations_per_record"] = static_cast<double>(blocks) / memory_records;
}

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
    auto records = std::make_unique<std::map<std::string, _fail>>();
    for (const auto& k : keys) (*records)[k] = _fail{1, 1};
    const HeapSnapshot after = heap_now();
    report_bytes(state, after.bytes - before.bytes, after.blocks - before.blocks);
  }
}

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
  thornwall_tests::write_file(dir.file("full.db"), ban_list_of(v6));
  for (auto _ : state) {
    HeapSnapshot before = heap_now();
    pool().engine(dir.file("empty.db"));
    HeapSnapshot after = heap_now();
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
    std::vector<std::string> ips;
    ips.reserve(memory_records);
    for (std::size_t i = 0; i < memory_records; ++i) {
      const auto n = static_cast<std::uint32_t>(i);
      ips.push_back(v6 ? ipv6(n) : banned_ipv4(n));
    }
    const HeapSnapshot before = heap_now();
    auto bans = std::make_unique<std::vector<_ban>>();
    bans->reserve(memory_records);
    for (auto& ip : ips) bans->push_back(_ban{ip, 0});
    const HeapSnapshot after = heap_now();
    report_bytes(state, after.bytes - before.bytes, after.blocks - before.blocks);
  }
}

// ---------------------------------------------------------------------------------------------
// Registration, in the order the table lists the cases; each floor runs right after its case.

std::string count_text(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::vector<Row> register_all() {
  std::vector<Row> rows;
  auto side = [](const std::string& name, const std::string& counter) {
    return key(name) + "#" + counter;
  };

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

  for (std::size_t n : {10u, 1'000u, 100'000u}) {
    const std::string arg = "/entries:" + std::to_string(n);
    const std::string listed = "whitelist/listed" + arg;
    const std::string stranger = "whitelist/stranger" + arg;
    benchmark::RegisterBenchmark(listed.c_str(), whitelist_side_by_side, n, true)->UseManualTime();
    benchmark::RegisterBenchmark(stranger.c_str(), whitelist_side_by_side, n, false)
        ->UseManualTime();
    rows.push_back({"fail of a whitelisted address, " + count_text(n) + " entries",
                    side(listed, "thornwall"),
                    false,
                    {{"linear search + mutex", side(listed, "linear")}},
                    {}});
    rows.push_back({"fail of a stranger, " + count_text(n) + " entries",
                    side(stranger, "thornwall"),
                    false,
                    {{"linear search + ordered map + mutex", side(stranger, "linear")},
                     {"hash set + ordered map + mutex", side(stranger, "hashed")}},
                    {}});
  }

  for (std::size_t n : {100u, 10'000u, 100'000u}) {
    const std::string arg = "/in_force:" + std::to_string(n);
    const std::string rewrite = "ban/rewrite_side_by_side" + arg;
    benchmark::RegisterBenchmark(("ban/thornwall_ban" + arg).c_str(), ban_thornwall, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(rewrite.c_str(), rewrite_side_by_side, n)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    const Floor write_fsync{"write + fsync of a file of the same size",
                            side(rewrite, "write_fsync")};
    Row whole{"record one ban, " + count_text(n) + " in force: whole ban(), stand-in sudo",
              key("ban/thornwall_ban" + arg),
              false,
              {write_fsync},
              {}};
    Row alone{"record one ban, " + count_text(n) + " in force: durable rewrite alone",
              side(rewrite, "thornwall"),
              false,
              {write_fsync,
               {"the same + rename + fsync of the directory", side(rewrite, "replace_durably")}},
              {}};
    if (n == 10'000) {
      whole.target = {Target::max_time_ns, 15e6, "≤ 15 ms (5% of one ufw command)"};
      alone.target = whole.target;
    }
    rows.push_back(whole);
    rows.push_back(alone);
  }
  benchmark::RegisterBenchmark("ban/stand_in_command", command_stand_in)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  rows.push_back({"stand-in firewall command alone (sh + stand-in script)",
                  key("ban/stand_in_command"),
                  false,
                  {},
                  {}});

  const std::string sweep_names[] = {"/records:100000,bans:10000", "/bans:10000",
                                     "/records:100000"};
  const std::string sweep_labels[] = {
      "one sweep, nothing due: 100,000 records + 10,000 bans",
      "sweep ban pass (holds the ban-list lock): 10,000 bans",
      "sweep failure pass (holds the failure lock): 100,000 records"};
  for (std::size_t kind : {1u, 2u, 0u}) {
    const std::string name = "sweep/side_by_side" + sweep_names[kind];
    benchmark::RegisterBenchmark(name.c_str(), sweep_side_by_side, kind)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
    rows.push_back({sweep_labels[kind],
                    side(name, "thornwall"),
                    false,
                    {{"bare walk, clock read once", side(name, "bare_walk")}},
                    {}});
  }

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
      b->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
    }
    Row fails{"heap per failure record, " + label + ", 100,000 records",
              key("memory/thornwall_fail_record/" + family),
              true,
              {{"bare ordered map of the same keys", key("memory/floor_ordered_map/" + family)}},
              {}};
    if (!v6) fails.target = {Target::max_bytes, 120, "≤ 120 B"};
    rows.push_back(fails);
    rows.push_back({"heap per ban, " + label + ", 100,000 bans",
                    key("memory/thornwall_ban/" + family),
                    true,
                    {{"vector sized exactly", key("memory/floor_ban_vector/" + family)}},
                    {}});
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------

// Never let a ban case reach the real sudo: the first "sudo" on PATH must be the stand-in.
bool stand_in_is_first() {
  FILE* p = ::popen("command -v sudo", "re");
  if (p == nullptr) return false;
  char path[4096] = {};
  const bool got = std::fgets(path, sizeof path, p) != nullptr;
  ::pclose(p);
  if (!got) return false;
  path[std::strcspn(path, "\n")] = '\0';
  return thornwall_tests::read_file(path).find("Stand-in for sudo") != std::string::npos;
}

std::string file_system_of(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "fs 0x%lx", static_cast<unsigned long>(fs.f_type));
      return text;
    }
  }
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

void print_machine(std::ostream& out) {
  struct utsname u {};
  ::uname(&u);
  TempDir probe;
  out << "Machine: " << cpu_model() << ", " << std::thread::hardware_concurrency()
      << " CPUs, Linux " << u.release << "; ban list files on " << file_system_of(probe.path())
      << " (" << probe.path().substr(0, probe.path().rfind('/')) << ")\n";
}

}  // namespace
}  // namespace thornwall_bench

int main(int argc, char** argv) {
  using namespace thornwall_bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  int status = 0;
  {
    thornwall_tests::FakeSudo sudo;
    if (!stand_in_is_first()) {
      std::cerr << "thornwall_bench: the stand-in sudo is not first on PATH; refusing to run\n";
      return 1;
    }
    const std::vector<Row> rows = register_all();
    SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                     : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::cout << "\n";
    print_machine(std::cout);
    std::cout << "\n";
    const int incomplete = reporter.print_table(std::cout, rows);
    if (reporter.errors()) {
      std::cerr << "thornwall_bench: some cases failed (see above)\n";
      status = 1;
    }
    const std::string filter = benchmark::GetBenchmarkFilter();
    const bool everything = filter.empty() || filter == "." || filter == "all";
    if (incomplete != 0 && everything) {
      std::cerr << "thornwall_bench: " << incomplete << " table entries lack a figure\n";
      status = 1;
    }
    pool().shutdown();
  }
  benchmark::Shutdown();
  return status;
}
