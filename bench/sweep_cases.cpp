// One sweep pass with nothing due: how long it holds each lock. The engine's sweep beside a bare
// walk over the same containers with the clock read once per pass: with bans only, with failure
// records only, and with both.
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/test_access.hpp"

namespace thornwall_bench {
namespace {

using quorvan::_ban;
using quorvan::_fail;
using quorvan::thornwall;
using access = quorvan::thornwall_test_access;
using thornwall_tests::TempDir;

constexpr std::size_t sweep_records = 100'000;
constexpr std::size_t sweep_bans = 10'000;

// Engines with both kinds of record, with bans only and with failure records only, and the floor's
// bare containers, filled together (fill_each).
struct SweepSet {
  TempDir& dir;
  std::mutex ban_mtx, fail_mtx;
  std::vector<_ban> bans;              // guarded by ban_mtx
  std::map<std::string, _fail> fails;  // guarded by fail_mtx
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

}  // namespace

void register_sweep_cases(std::vector<Row>& rows) {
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
}

}  // namespace thornwall_bench
