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

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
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
                static_cast<unsigned>((x >> 48) & 0xffff), static_cast<unsigned>((x >> 32) & 0xffff),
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

// The engine and both floors are filled together, one key at a time, so that their nodes lie
// interleaved on the heap: a walk from node to node then meets the same spread of pages in each,
// and the comparison measures the code, not where malloc happened to put things.
struct FailSet {
  thornwall& engine;
  CountingFloor<std::map<std::string, _fail>> ordered;
  CountingFloor<std::unordered_map<std::string, _fail>> hashed;
  explicit FailSet(std::size_t n) : engine(pool().engine(pool().dir().file("thornwall.db"))) {
    for (const auto& k : cached<TrackedKeys>(n).insert_order) {
      engine.fail(k);
      ordered.count(k);
      hashed.count(k);
    }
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

struct WhitelistEngine {
  thornwall& engine;
  explicit WhitelistEngine(std::size_t n)
      : engine(pool().engine(pool().dir().file("thornwall.db"))) {
    const auto& keys = cached<WhitelistKeys>(n);
    engine.add_white_list(keys.entries);
    for (const auto& s : keys.strangers_) engine.fail(s);
  }
};

// The whitelist as a bare list searched from the front, and, for comparison, as a hash set;
// strangers are counted in an ordered map as fail() must.
struct WhitelistFloor {
  std::mutex mtx;
  std::vector<std::string> list;
  std::unordered_set<std::string> set;
  std::map<std::string, _fail> records;
  explicit WhitelistFloor(std::size_t n) {
    const auto& keys = cached<WhitelistKeys>(n);
    list = keys.entries;
    set.insert(list.begin(), list.end());
    for (const auto& s : keys.strangers_) records[s].fail_count = 1;
  }
  bool listed(const std::string& a) const { return std::find(list.begin(), list.end(), a) != list.end(); }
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

void whitelist_thornwall(benchmark::State& state, std::size_t n, bool listed) {
  const auto& keys = cached<WhitelistKeys>(n);
  thornwall& e = cached<WhitelistEngine>(n).engine;
  probe_loop(state, listed ? keys.probe : keys.strangers_,
             [&e](const std::string& a) { return e.fail(a); });
}

void whitelist_floor(benchmark::State& state, std::size_t n, bool listed, bool hashed) {
  const auto& keys = cached<WhitelistKeys>(n);
  WhitelistFloor& f = cached<WhitelistFloor>(n);
  probe_loop(state, listed ? keys.probe : keys.strangers_, [&f, hashed](const std::string& a) {
    return hashed ? f.hashed(a) : f.linear(a);
  });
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
void rewrite_thornwall(benchmark::State& state, std::size_t n) {
  BanEngine& b = cached<BanEngine>(n);
  for (auto _ : state) {
    if (!access::update_db(b.engine)) {
      state.SkipWithError("update_db failed");
      break;
    }
  }
}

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

// Floor: writing a file of the same size (the list plus the new ban) and syncing it, in the same
// directory.
void ban_floor(benchmark::State& state, std::size_t n) {
  BanEngine& b = cached<BanEngine>(n);
  const std::string path = b.dir.file("floor.db");
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write_all(fd, b.floor_content) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("writing the floor file failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.floor_content.size()));
}

// Second floor: the least a crash-safe replacement can do: the same file written to a temporary
// name and synced, renamed over the old one, and the directory synced so that the rename lasts.
void ban_floor_durable(benchmark::State& state, std::size_t n) {
  BanEngine& b = cached<BanEngine>(n);
  const std::string path = b.dir.file("floor.db");
  const std::string temporary = path + ".tmp";
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, b.floor_content) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    int dir = ::open(b.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok) {
      state.SkipWithError("replacing the floor file failed");
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// One sweep pass with nothing due: how long it holds each lock.

constexpr std::size_t sweep_records = 100'000;
constexpr std::size_t sweep_bans = 10'000;

// Engines with both kinds of record, with bans only and with failure records only, and the floor's
// bare containers, all filled together for the same reason as in FailSet.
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
    for (const auto& k : cached<TrackedKeys>(sweep_records).insert_order) {
      engines[0]->fail(k);
      engines[2]->fail(k);
      fails[k] = _fail{now, 1};
    }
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

void sweep_thornwall(benchmark::State& state, std::size_t kind) {
  thornwall& e = *cached<SweepSet>(0).engines[kind];
  for (auto _ : state) access::sweep(e);
}

void sweep_floor(benchmark::State& state, std::size_t kind) {
  SweepSet& f = cached<SweepSet>(0);
  for (auto _ : state) {
    std::size_t due = 0;
    if (kind != 2) due += f.ban_pass();
    if (kind != 1) due += f.fail_pass();
    benchmark::DoNotOptimize(due);
  }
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

  for (std::size_t n : {1'000u, 100'000u, 1'000'000u}) {
    const std::string arg = "/tracked:" + std::to_string(n);
    for (int threads : {1, 4, 16}) {
      for (auto* b : {benchmark::RegisterBenchmark(("fail/thornwall" + arg).c_str(), fail_thornwall, n),
                      benchmark::RegisterBenchmark(("fail/floor_ordered_map" + arg).c_str(),
                                                   fail_floor, n, false),
                      benchmark::RegisterBenchmark(("fail/floor_hash_map" + arg).c_str(),
                                                   fail_floor, n, true)}) {
        b->Threads(threads)->UseRealTime();
      }
      Row row{"fail, not banning: " + count_text(n) + " tracked, " + std::to_string(threads) +
                  (threads == 1 ? " thread" : " threads"),
              key("fail/thornwall" + arg, threads),
              false,
              {{"ordered map + mutex", key("fail/floor_ordered_map" + arg, threads)},
               {"hash map + mutex", key("fail/floor_hash_map" + arg, threads)}},
              {}};
      if (n == 100'000 && threads == 1) row.target = {Target::max_ratio, 1.2, "≤ 1.2x ordered map"};
      rows.push_back(row);
    }
  }

  for (std::size_t n : {10u, 1'000u, 100'000u}) {
    const std::string arg = "/entries:" + std::to_string(n);
    benchmark::RegisterBenchmark(("whitelist/thornwall_listed" + arg).c_str(), whitelist_thornwall, n, true);
    benchmark::RegisterBenchmark(("whitelist/floor_linear_listed" + arg).c_str(), whitelist_floor, n, true, false);
    benchmark::RegisterBenchmark(("whitelist/thornwall_stranger" + arg).c_str(), whitelist_thornwall, n, false);
    benchmark::RegisterBenchmark(("whitelist/floor_linear_stranger" + arg).c_str(), whitelist_floor, n, false, false);
    benchmark::RegisterBenchmark(("whitelist/floor_hashed_stranger" + arg).c_str(), whitelist_floor, n, false, true);
    rows.push_back({"fail of a whitelisted address, " + count_text(n) + " entries",
                    key("whitelist/thornwall_listed" + arg),
                    false,
                    {{"linear search + mutex", key("whitelist/floor_linear_listed" + arg)}},
                    {}});
    rows.push_back({"fail of a stranger, " + count_text(n) + " entries",
                    key("whitelist/thornwall_stranger" + arg),
                    false,
                    {{"linear search + ordered map + mutex", key("whitelist/floor_linear_stranger" + arg)},
                     {"hash set + ordered map + mutex", key("whitelist/floor_hashed_stranger" + arg)}},
                    {}});
  }

  for (std::size_t n : {100u, 10'000u, 100'000u}) {
    const std::string arg = "/in_force:" + std::to_string(n);
    benchmark::RegisterBenchmark(("ban/thornwall_ban" + arg).c_str(), ban_thornwall, n)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("ban/thornwall_rewrite" + arg).c_str(), rewrite_thornwall, n)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("ban/floor_write_fsync" + arg).c_str(), ban_floor, n)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("ban/floor_replace_durably" + arg).c_str(), ban_floor_durable, n)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    Row whole{"record one ban, " + count_text(n) + " in force: whole ban(), stand-in sudo",
              key("ban/thornwall_ban" + arg),
              false,
              {{"write + fsync of a file of the same size", key("ban/floor_write_fsync" + arg)}},
              {}};
    if (n == 10'000) whole.target = {Target::max_time_ns, 15e6, "≤ 15 ms (5% of one ufw command)"};
    Row rewrite{"record one ban, " + count_text(n) + " in force: durable rewrite alone",
                key("ban/thornwall_rewrite" + arg),
                false,
                {{"write + fsync of a file of the same size", key("ban/floor_write_fsync" + arg)},
                 {"the same + rename + fsync of the directory",
                  key("ban/floor_replace_durably" + arg)}},
                {}};
    if (n == 10'000) rewrite.target = whole.target;
    rows.push_back(whole);
    rows.push_back(rewrite);
  }
  benchmark::RegisterBenchmark("ban/stand_in_command", command_stand_in)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  rows.push_back({"stand-in firewall command alone (sh + stand-in script)",
                  key("ban/stand_in_command"), false, {}, {}});

  const std::string sweep_names[] = {"/records:100000,bans:10000", "/bans:10000", "/records:100000"};
  const std::string sweep_labels[] = {
      "one sweep, nothing due: 100,000 records + 10,000 bans",
      "sweep ban pass (holds the ban-list lock): 10,000 bans",
      "sweep failure pass (holds the failure lock): 100,000 records"};
  for (std::size_t kind : {1u, 2u, 0u}) {
    benchmark::RegisterBenchmark(("sweep/thornwall" + sweep_names[kind]).c_str(), sweep_thornwall, kind)
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("sweep/floor_walk" + sweep_names[kind]).c_str(), sweep_floor, kind)
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    rows.push_back({sweep_labels[kind], key("sweep/thornwall" + sweep_names[kind]), false,
                    {{"bare walk, clock read once", key("sweep/floor_walk" + sweep_names[kind])}},
                    {}});
  }

  for (bool v6 : {false, true}) {
    const std::string family = v6 ? "ipv6" : "ipv4";
    const std::string label = v6 ? "IPv6" : "IPv4";
    for (auto* b : {benchmark::RegisterBenchmark(("memory/thornwall_fail_record/" + family).c_str(), memory_fail_thornwall, v6),
                    benchmark::RegisterBenchmark(("memory/floor_ordered_map/" + family).c_str(), memory_fail_floor, v6),
                    benchmark::RegisterBenchmark(("memory/thornwall_ban/" + family).c_str(), memory_ban_thornwall, v6),
                    benchmark::RegisterBenchmark(("memory/floor_ban_vector/" + family).c_str(), memory_ban_floor, v6)}) {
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
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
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
