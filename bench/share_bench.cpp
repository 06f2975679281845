// How fast bans travel between hosts through Redis: one host publishes 10,000 bans, and the time
// until another has received them all; a third host that starts then and catches up with the
// 10,000 in force; and the delivery time of one ban at a time, publish to callback. Runs against
// a redis-server of its own on a unix socket in a scratch directory.
// Run: build/bench/thornwall_share_bench [COUNT]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/share/redis_server.hpp"
#include "share/share.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using quorvan::share::client;
using quorvan::share::options;
using quorvan::share::shared_ban;

// Steady clock, so a change of the system time during a run cannot distort an interval; the result
// keeps fractions of a millisecond.
double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

options options_for(const std::string& redis, const std::string& name) {
  options o;
  o.redis = *quorvan::share::parse_endpoint(redis, true);
  o.host_name = name;
  // Set high so that a per-minute limit on received bans does not become what the benchmark
  // measures.
  o.max_received_per_minute = 1000000;
  return o;
}

// Polls until n reaches want, or gives up with false after 60 seconds. The 200 microsecond sleep
// sets the resolution: every time measured through this can run over by at least that much.
bool wait_for(const std::atomic<std::uint64_t>& n, std::uint64_t want) {
  const auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (n.load() < want) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Spreads the low 24 bits of i over the last three octets, so addresses are distinct for i below
// 2^24 and repeat after that. For example, 10000 is 39 * 256 + 16 and gives 10.0.39.16.
std::string address_of(std::uint64_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  // A missing redis-server counts as a skip with exit code 0, not as a failure.
  if (thornwall_tests::redis_server_program().empty()) {
    std::printf("skipped: redis-server is not installed (scripts/deps.sh installs it)\n");
    return 0;
  }
  thornwall_tests::redis_server redis;
  std::string why;
  if (!redis.start(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  auto quiet = [](const std::string&) {};
  // Declared before the clients, whose callbacks hold references to them, so the counters are
  // destroyed after the clients.
  std::atomic<std::uint64_t> got_b{0}, got_c{0}, got_d{0};
  client a, b;
  auto must = [](const quorvan::status& started) {
    if (started) return;
    std::fprintf(stderr, "%s\n", started.cause().c_str());
    std::exit(1);
  };
  must(a.start(options_for(redis.address(), "a"), nullptr, quiet));
  must(b.start(options_for(redis.address(), "b"), [&](const shared_ban&) { ++got_b; return true; }, quiet));
  // Connecting is kept out of the first measurement: wait until both hosts report a connection,
  // for at most 10 seconds.
  const auto up = clock_type::now() + std::chrono::seconds(10);
  while ((!a.figures_now().connected || !b.figures_now().connected) && clock_type::now() < up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const auto t0 = clock_type::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    a.publish({address_of(i), 3600, "", "sshd sshd-failed-password"});
  }
  // Time for the publish calls alone to return; all_received below runs from the same t0 and so
  // includes it.
  const double queued = ms_since(t0);
  if (!wait_for(got_b, count)) {
    std::fprintf(stderr, "only %llu of %llu arrived\n",
                 static_cast<unsigned long long>(got_b.load()),
                 static_cast<unsigned long long>(count));
    return 1;
  }
  const double all_received = ms_since(t0);
  std::printf("publish %llu bans: queued in %.1f ms, all received by the other host in %.1f ms "
              "(%.1f us a ban)\n",
              static_cast<unsigned long long>(count), queued, all_received,
              all_received * 1000 / static_cast<double>(count));

  client c;
  const auto t1 = clock_type::now();
  must(c.start(options_for(redis.address(), "c"), [&](const shared_ban&) { ++got_c; return true; }, quiet));
  if (!wait_for(got_c, count)) return 1;
  std::printf("a host that starts catches up with %llu bans in force in %.1f ms (connect "
              "included)\n",
              static_cast<unsigned long long>(count), ms_since(t1));

  // One at a time: from publish() to the other host's callback.
  client d;
  must(d.start(options_for(redis.address(), "d"), [&](const shared_ban&) { ++got_d; return true; }, quiet));
  // Catch-up callbacks raise got_d too, so one arriving during the loop below would be taken for
  // the ban just published.
  wait_for(got_d, count);  // its own catch-up first
  std::vector<double> each;
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Read before publishing, so the wait ends on the next callback. Each ban is received before
    // the next is sent, which keeps queueing out of the times.
    const std::uint64_t before = got_d.load();
    const auto t = clock_type::now();
    a.publish({address_of(count + i), 3600, "", "sshd"});
    if (!wait_for(got_d, before + 1)) return 1;
    each.push_back(ms_since(t));
  }
  // Percentiles are read by position, which needs sorted times: of 200 samples, index 100 is the
  // median and index 190 the 95th percentile.
  std::sort(each.begin(), each.end());
  std::printf("one ban, publish to the other host's callback: median %.2f ms, 95th %.2f ms, "
              "max %.2f ms\n",
              each[each.size() / 2], each[each.size() * 95 / 100], each.back());
  return 0;
}
