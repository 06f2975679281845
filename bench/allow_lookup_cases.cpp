// The whitelist as the daemon now consults it (allow/allowlist.hpp): a file of 100,000 lines and
// the addresses of 10 names merged into one set, against a whitelist of the same 100,020 entries
// (the file's, and each name's A and AAAA) written in the configuration alone, as before names
// and files (a prefix_set built from them). The merged set is read the way a reader reads it:
// the set held, and the list's generation compared on every lookup here (a reader compares it
// once a pump), so that the check's cost shows; a third contender takes the set anew under the list's lock at every
// lookup, the cost the held set saves. The names' answers are handed in through the list's test
// door, as a DNS server would give them, so that the case needs no server; the file is a real
// one, read by the list. Probes of one family: half inside an entry, half strangers.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "address/prefix_set.hpp"
#include "allow/allowlist.hpp"
#include "harness.hpp"
#include "support/fake_sudo.hpp"

namespace quorvan::allow {
class allowlist_test_access {
 public:
  static void answer_for(allowlist& list, const std::string& name, const answer& a) {
    list.took(name, a);
  }
};
}  // namespace quorvan::allow

namespace thornwall_bench {
namespace {

using quorvan::address::ip;
using quorvan::address::prefix_set;

constexpr std::size_t file_lines = 100'000;
constexpr std::size_t names = 10;
constexpr std::size_t probes_per_family = 4096;

struct bits {  // splitmix64: the same entries and probes in every run
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

ip random_ip(bits& r, bool v6) {
  ip a;
  a.is_v4 = !v6;
  for (int i = 0; i < (v6 ? 16 : 4); ++i) a.bytes[i] = static_cast<std::uint8_t>(r.next());
  return a;
}

// As whitelist_lookup_cases.cpp: mostly hosts and offices' networks, a few wider ranges.
int random_length(bits& r, bool v6) {
  const auto x = r.next() % 100;
  if (!v6) return x < 60 ? 32 : x < 95 ? 24 : 16 + static_cast<int>(r.next() % 8);
  return x < 40 ? 128 : x < 75 ? 64 : x < 95 ? 48 : 32;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct MergedSet {
  thornwall_tests::TempDir dir;
  prefix_set config_only;  // today's: every entry written in the configuration
  std::unique_ptr<quorvan::allow::allowlist> list;
  std::shared_ptr<const prefix_set> held;  // as a reader holds it through a pump
  std::uint64_t seen = 0;
  std::vector<ip> probes[2];
  explicit MergedSet(std::size_t) {
    bits r{0xa110};
    std::string file;
    std::vector<quorvan::address::prefix> entries;
    for (std::size_t i = 0; i < file_lines; ++i) {
      const bool v6 = i % 2 == 1;
      const auto p = quorvan::address::fold(random_ip(r, v6), random_length(r, v6));
      file += quorvan::address::to_text(p) + "\n";
      entries.push_back(p);
    }
    const std::string path = dir.path() + "/allow.list";
    thornwall_tests::write_file(path, file);
    quorvan::allow::options o;
    o.files.push_back(path);
    std::vector<quorvan::allow::answer> answers;
    for (std::size_t i = 0; i < names; ++i) {
      o.names.push_back("office" + std::to_string(i) + ".example.org");
      quorvan::allow::answer a;
      a.v4 = {true, "", {random_ip(r, false)}, 300};
      a.v6 = {true, "", {random_ip(r, true)}, 300};
      entries.push_back({a.v4.addresses[0], 32});
      entries.push_back({a.v6.addresses[0], 128});
      answers.push_back(a);
    }
    auto began = std::chrono::steady_clock::now();
    for (const auto& e : entries) {
      static_cast<void>(config_only.add_entry(quorvan::address::to_text(e)));
    }
    (void)config_only.contains(ip{});
    const double config_ms = ms_since(began);
    began = std::chrono::steady_clock::now();
    auto made = quorvan::allow::allowlist::make(o, [](const std::string&) {});
    if (!made) {
      std::fprintf(stderr, "allow lookup: %s\n", made.cause().c_str());
      std::abort();
    }
    list = std::move(*made);
    const double file_ms = ms_since(began);
    began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < names; ++i) {
      quorvan::allow::allowlist_test_access::answer_for(*list, o.names[i], answers[i]);
    }
    const double swap_ms = ms_since(began) / names;
    std::fprintf(stderr,
                 "allow lookup: %zu entries from the configuration laid out in %.1f ms; the "
                 "file of %zu lines read and laid out in %.1f ms; a name's new answer swapped "
                 "in (the whole set rebuilt) in %.1f ms\n",
                 entries.size(), config_ms, file_lines, file_ms, swap_ms);
    held = list->now();
    seen = list->generation();
    for (int family = 0; family < 2; ++family) {
      for (std::size_t i = 0; i < probes_per_family; ++i) {
        const bool v6 = family == 1;
        if (i % 2 == 0) {
          std::size_t e = (r.next() % (file_lines / 2)) * 2 + (v6 ? 1 : 0);
          ip a = entries[e].first;
          // An address inside the entry: its host bits random.
          const ip noise = random_ip(r, v6);
          for (int b = entries[e].length; b < a.bits(); ++b) {
            const auto mask = static_cast<std::uint8_t>(0x80u >> (b % 8));
            a.bytes[b / 8] = static_cast<std::uint8_t>((a.bytes[b / 8] & ~mask) |
                                                       (noise.bytes[b / 8] & mask));
          }
          probes[family].push_back(a);
        } else {
          probes[family].push_back(random_ip(r, v6));
        }
      }
    }
  }
  // A reader's lookup: the generation compared, the held set asked.
  bool merged(const ip& a) {
    if (const std::uint64_t g = list->generation(); g != seen) {
      held = list->now();
      seen = g;
    }
    return held->contains(a);
  }
};

void allow_side_by_side(benchmark::State& state, int family) {
  MergedSet& m = cached<MergedSet>(0);
  side_by_side(
      state,
      {{"config_only",
        over(m.probes[family], [&m](const ip& a) { return m.config_only.contains(a); })},
       {"merged", over(m.probes[family], [&m](const ip& a) { return m.merged(a); })},
       {"merged_locked",
        over(m.probes[family], [&m](const ip& a) { return m.list->now()->contains(a); })}},
      512);
}

}  // namespace

void register_allow_lookup_cases(std::vector<Row>& rows) {
  for (int family : {0, 1}) {
    const std::string name = std::string("allow_lookup/side_by_side/") + (family ? "ipv6" : "ipv4");
    const std::string label = family ? "IPv6" : "IPv4";
    benchmark::RegisterBenchmark(name.c_str(), allow_side_by_side, family)->UseManualTime();
    const Floor config{"config-only whitelist, the same 100,020 entries", side(name, "config_only")};
    rows.push_back({"merged whitelist lookup of an " + label +
                        " address: 10 names and a 100,000-line file",
                    side(name, "merged"),
                    false,
                    {config, {"the same set taken under its lock each lookup",
                              side(name, "merged_locked")}},
                    {Target::max_ratio, 1.25, "≤ 1.25x config-only"}});
  }
}

}  // namespace thornwall_bench
