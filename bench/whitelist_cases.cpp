// fail() of a whitelisted address and of a stranger, against the engine's whitelist of n
// entries. The engine searches its list from the front, so the floor is the same search over a
// bare list; a hash set beside it shows what a lookup that does not grow with the list costs.
#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "harness.hpp"

namespace thornwall_bench {
namespace {

using quorvan::_fail;
using quorvan::thornwall;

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
  std::vector<std::string> list;         // guarded by mtx
  std::unordered_set<std::string> set;   // guarded by mtx
  std::map<std::string, _fail> records;  // guarded by mtx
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

}  // namespace

void register_whitelist_cases(std::vector<Row>& rows) {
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
}

}  // namespace thornwall_bench
