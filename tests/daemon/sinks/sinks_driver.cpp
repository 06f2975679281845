// The sinks' parts as programs, for the namespace scripts and the benchmark:
//   sinks_driver access            nftables_access(): prints "ok" (exit 0) or its cause (exit 1)
//   sinks_driver teardown ADDRESS  drop_connections(ADDRESS), the same way
//   sinks_driver bench COUNT       times one apply() of COUNT IPv4 and COUNT IPv6 bans, then one
//                                  of COUNT lifts (run it only inside a network namespace)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
  return failed + lift_failed + again == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "access" && argc == 2) return report(quorvan::sinks::nftables_access());
  if (verb == "teardown" && argc == 3) return report(quorvan::sinks::drop_connections(argv[2]));
  if (verb == "bench" && argc == 3) return bench(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: sinks_driver access | teardown ADDRESS | bench COUNT\n");
  return 2;
}
