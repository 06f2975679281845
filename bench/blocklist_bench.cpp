// The blocklists in the kernel, measured from inside a network namespace of its own
// (bench/blocklist_bench.sh makes it; never run in the machine's own): a list of COUNT entries
// loaded from nothing (time, the process's memory, the kernel's slab memory), a refresh that
// changes 1% of it, and with the list loaded, the time a single-address ban takes to reach the
// kernel through the nftables backend, one ban an apply(), p50/p99/max.
//   thornwall_blocklist_bench COUNT BANS
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blocklists/blocklists.hpp"
#include "blocklists/kernel.hpp"
#include "sinks/nftables.hpp"

namespace {

using namespace std::chrono;

long slab_kb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key >> value >> unit) {
    if (key == "Slab:") return value;
  }
  return 0;
}

long available_kb() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  long value = 0;
  while (in >> key >> value >> unit) {
    if (key == "MemAvailable:") return value;
  }
  return 0;
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Entry i: a /24 for even i, a single address for odd, none touching another; shift moves the
// first `changed` entries elsewhere (a refresh that changes them).
std::string list_text(std::size_t count, std::size_t changed) {
  std::string out;
  out.reserve(count * 20);
  char line[64];
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t a = (i < changed ? (100u << 24) : (20u << 24)) + static_cast<std::uint32_t>(i) * 512u;
    int len = 24;
    if (i % 2 == 1) {
      a += 7;
      len = 32;
    }
    std::snprintf(line, sizeof line, "%u.%u.%u.%u/%d ; entry\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
    out += line;
  }
  return out;
}

template <class F>
double seconds_of(F&& f) {
  const auto began = steady_clock::now();
  f();
  return duration<double>(steady_clock::now() - began).count();
}

void wait_rounds(const quorvan::blocklists::service& s, std::size_t rounds) {
  for (int i = 0; i < 600000 && s.rounds() < rounds; ++i) std::this_thread::sleep_for(milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int bans = argc > 2 ? std::atoi(argv[2]) : 500;
  const std::string dir = std::filesystem::temp_directory_path() / ("blocklist_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/list.txt";
  std::ofstream(file) << list_text(count, 0);

  quorvan::blocklists::options list;
  list.name = "bench";
  list.file = file;
  list.max_entries = count;
  quorvan::blocklists::service_options o;
  o.lists = {list};
  o.state_dir = dir;
  if (const char* piece = std::getenv("THORNWALL_BLOCK_PIECE")) o.piece = std::strtoul(piece, nullptr, 10);
  std::printf("elements a transaction: %zu\n", o.piece ? o.piece : quorvan::blocklists::default_piece);
  const long slab_before = slab_kb();
  const long rss_before = rss_kb();
  quorvan::blocklists::service s(o);
  // The machine's memory at its lowest during the load: what the kernel held for the
  // transactions (much more while a program listens for nftables' events).
  std::atomic<bool> loading{true};
  std::atomic<long> lowest{available_kb()};
  const long available_before = lowest.load();
  std::thread sampler([&] {
    while (loading) {
      lowest = std::min(lowest.load(), available_kb());
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  double load = seconds_of([&] {
    if (auto started = s.start(); !started) {
      std::fprintf(stderr, "start: %s\n", started.cause().c_str());
      std::exit(1);
    }
    wait_rounds(s, 2);
  });
  loading = false;
  sampler.join();
  std::printf("the machine's available memory fell by at most %ld MB during the load\n",
              (available_before - lowest.load()) / 1024);
  const auto rows = s.lists();
  std::printf("load %zu entries: %.2f s, daemon RSS +%ld MB, kernel slab +%ld MB, error \"%s\"\n", rows[0].entries, load,
              (rss_kb() - rss_before) / 1024, (slab_kb() - slab_before) / 1024, rows[0].error.c_str());

  std::this_thread::sleep_for(milliseconds(20));  // a new mtime for the file's validator
  std::ofstream(file) << list_text(count, count / 100);
  const double refresh = seconds_of([&] {
    const std::size_t before = s.rounds();
    s.refresh_now();
    wait_rounds(s, before + 1);
  });
  std::printf("refresh changing 1%% (%zu entries): %.2f s, error \"%s\"\n", count / 100, refresh, s.lists()[0].error.c_str());

  // Bans beside the loaded list, one apply() each, through the daemon's backend.
  quorvan::sinks::nftables_backend nft;
  const double backend_start = seconds_of([&] {
    if (auto started = nft.start({}); !started.ok) {
      std::fprintf(stderr, "nftables start: %s\n", started.cause.c_str());
      std::exit(1);
    }
  });
  std::printf("the bans' backend starts beside the list in %.2f s\n", backend_start);
  std::vector<double> ms;
  for (int i = 0; i < bans; ++i) {
    const std::string address = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const double took = seconds_of([&] {
      auto out = nft.apply({{quorvan::sinks::change::verb::ban, address, 600}});
      if (!out[0].ok) std::fprintf(stderr, "ban %s: %s\n", address.c_str(), out[0].cause.c_str());
    }) * 1000;
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  // A restart or reload with bans in force: start() lands them through libnftables, which reads
  // the blocklist's interval sets first.
  quorvan::sinks::nftables_backend again;
  const double restart = seconds_of([&] {
    if (auto started = again.start({{quorvan::sinks::change::verb::ban, "198.18.0.1", 600}}); !started.ok) {
      std::fprintf(stderr, "nftables start: %s\n", started.cause.c_str());
    }
  });
  std::printf("the bans' backend starts with a ban in force beside the list in %.2f s\n", restart);
  std::printf("ban with %zu entries loaded (%d bans, one apply each): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", count,
              bans, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  // What the kernel holds, as nft lists it (inside the bench's own namespace).
  std::fflush(stdout);
  if (std::system("printf 'kernel: host4 holds %s of the bans; block4 holds %s intervals\\n' "
                  "\"$(nft list set inet thornwall host4 | grep -o '198\\.18\\.[0-9.]*' | wc -l)\" "
                  "\"$(nft -j list set inet thornwall_block block4 | grep -o '\"prefix\"\\|\"range\"\\|\"elem\": \\[\\|, \"[0-9.]*\"' | wc -l)\"") != 0) {
    std::fprintf(stderr, "cannot list the sets\n");
  }
  s.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
