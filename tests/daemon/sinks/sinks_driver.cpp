// The sinks' parts as programs, for the namespace scripts and the benchmark:
//   sinks_driver access            nftables_access(): prints "ok" (exit 0) or its cause (exit 1)
//   sinks_driver teardown ADDRESS  drop_connections(ADDRESS), the same way
//   sinks_driver bench COUNT       times one apply() of COUNT IPv4 and COUNT IPv6 bans, one of
//                                  COUNT lifts, a start() with the bans in force and small
//                                  batches on the full sets, check() idle and after the table
//                                  was deleted, and COUNT IPv6 prefixes (only inside a network
//                                  namespace: bench/nftables_bench.sh makes one)
//   sinks_driver fill COUNT CHAINS  start() with COUNT IPv4 bans (10.x.y.z) in force, the chains
//                                  CHAINS names ("input", "forward" or "early_drop": input,
//                                  forward and prerouting), and leaves the table so (only inside
//                                  a network namespace: bench/forward_bench.sh makes one)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sinks/connections.hpp"
#include "sinks/nftables.hpp"

namespace {

using quorvan::sinks::change;
using quorvan::sinks::outcome;

int report(const outcome& o) {
  std::printf("%s\n", o.ok ? "ok" : o.cause.c_str());
  return o.ok ? 0 : 1;
}

double seconds_of(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int bench(int count) {
  quorvan::sinks::nftables_backend nft;
  if (outcome started = nft.start({}); !started.ok) return report(started);
  std::vector<change> bans, lifts;
  for (int i = 0; i < count; ++i) {
    const std::string four = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256);
    char six[64];
    std::snprintf(six, sizeof six, "2001:db8:%x:%x::1", i / 65536, i % 65536);
    bans.push_back({change::verb::ban, four, 3600 + i % 600});
    bans.push_back({change::verb::ban, six, 3600 + i % 600});
    lifts.push_back({change::verb::lift, i % 2 == 0 ? four : std::string(six), 0});
  }
  auto count_failed = [](const std::vector<outcome>& outcomes) {
    int failed = 0;
    for (const auto& o : outcomes) failed += o.ok ? 0 : 1;
    return failed;
  };
  auto began = std::chrono::steady_clock::now();
  int failed = count_failed(nft.apply(bans));
  std::printf("apply %d IPv4 + %d IPv6 bans: %.3f s (%d failed)\n", count, count, seconds_of(began), failed);
  began = std::chrono::steady_clock::now();
  int lift_failed = count_failed(nft.apply(lifts));
  std::printf("apply %d lifts: %.3f s (%d failed)\n", count, seconds_of(began), lift_failed);
  began = std::chrono::steady_clock::now();
  int again = count_failed(nft.apply(lifts));
  std::printf("apply the same %d lifts again (none present): %.3f s (%d failed)\n", count, seconds_of(began), again);

  // A restart with every ban in force, then the small batches of a quiet day on the full sets.
  began = std::chrono::steady_clock::now();
  quorvan::sinks::nftables_backend restarted;
  outcome started = restarted.start(bans);
  std::printf("start() with %zu bans in force: %.3f s (%s)\n", bans.size(), seconds_of(began), started.ok ? "ok" : started.cause.c_str());
  int small_failed = 0;
  for (std::size_t size : {std::size_t{1}, std::size_t{4}, std::size_t{8}, std::size_t{16}}) {
    std::vector<change> few;
    for (std::size_t i = 0; i < size; ++i) few.push_back({change::verb::lift, bans[2 * i + 2 * size].address, 0});
    began = std::chrono::steady_clock::now();
    small_failed += count_failed(restarted.apply(few));
    std::printf("apply %zu lifts on sets of %d each: %.3f s\n", size, count, seconds_of(began));
    std::vector<change> one{{change::verb::ban, "192.0.2." + std::to_string(size), 600}};
    began = std::chrono::steady_clock::now();
    small_failed += count_failed(restarted.apply(one));
    if (size == 1) std::printf("apply 1 ban on sets of %d each: %.3f s\n", count, seconds_of(began));
  }

  // The checks: nothing changed (a netlink round trip), the table gone (every ban put back), and
  // a ban on top of COUNT IPv6 prefixes in force, which the prefixes' model walks whole.
  auto in_force = [&] { return bans; };
  began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) restarted.check(in_force);
  std::printf("check() with nothing changed: %.6f s each\n", seconds_of(began) / 100);
  std::system("nft add table inet someone_else");  // another program's transaction, not in the table
  began = std::chrono::steady_clock::now();
  restarted.check(in_force);
  std::printf("check() after another program's transaction (a listing of %zu bans): %.3f s\n", bans.size(),
              seconds_of(began));
  // The next listing waits three times as long as the last one took.
  std::this_thread::sleep_for(std::chrono::duration<double>(4 * seconds_of(began)));
  std::system("nft delete table inet thornwall");
  began = std::chrono::steady_clock::now();
  const quorvan::sinks::check_report restored = restarted.check(in_force);
  std::printf("check() after the table was deleted: %.3f s (%s)\n", seconds_of(began),
              restored.restored.ok ? restored.restored.cause.c_str() : restored.restored.cause.c_str());
  std::vector<change> prefixes;
  for (int i = 0; i < count; ++i) {
    char six[64];
    std::snprintf(six, sizeof six, "2001:db8:%x:%x::/64", 0x100 + i / 65536, i % 65536);
    prefixes.push_back({change::verb::ban, six, 3600});
  }
  began = std::chrono::steady_clock::now();
  int prefix_failed = count_failed(restarted.apply(prefixes));
  std::printf("apply %d IPv6 /64 bans: %.3f s (%d failed)\n", count, seconds_of(began), prefix_failed);
  began = std::chrono::steady_clock::now();
  prefix_failed += count_failed(restarted.apply({{change::verb::ban, "2001:db8:ffff:1::/64", 600}}));
  std::printf("apply 1 /64 ban beside %d /64s: %.3f s\n", count, seconds_of(began));
  return failed + lift_failed + again + small_failed + prefix_failed == 0 && started.ok && restored.restored.ok ? 0 : 1;
}

int fill(int count, const std::string& chains) {
  quorvan::sinks::options o;
  o.kind = "nftables";
  o.forward = chains != "input";
  o.early_drop = chains == "early_drop";
  std::vector<change> bans;
  for (int i = 0; i < count; ++i) {
    bans.push_back({change::verb::ban,
                    "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256),
                    3600});
  }
  quorvan::sinks::nftables_backend nft(o);
  return report(nft.start(bans));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "access" && argc == 2) return report(quorvan::sinks::nftables_access());
  if (verb == "teardown" && argc == 3) return report(quorvan::sinks::drop_connections(argv[2]));
  if (verb == "bench" && argc == 3) return bench(std::atoi(argv[2]));
  if (verb == "fill" && argc == 4) return fill(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: sinks_driver access | teardown ADDRESS | bench COUNT | fill COUNT input|forward|early_drop\n");
  return 2;
}
