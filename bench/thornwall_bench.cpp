// What the engine costs its host, each case beside a floor measured in the same run: the bare
// structure or system call the engine cannot do without. Figures are ratios so that a noisy,
// shared machine still gives a fair comparison. Run through scripts/bench.sh, which prints the
// summary table at the end.
//
// This file is the harness's entry point: it registers every family of cases (each in a file of
// its own, see harness.hpp) in the order the table lists them, runs them, and prints the machine
// and the table. Firewall commands go to the tests' stand-in sudo only; the binary refuses to
// start when "sudo" on PATH is anything else.
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "summary.hpp"
#include "support/fake_sudo.hpp"

namespace thornwall_bench {
namespace {

using thornwall_tests::TempDir;

// The families in the order the table lists them; each floor runs right after its case.
std::vector<Row> register_all() {
  std::vector<Row> rows;
  register_fail_cases(rows);
  register_whitelist_cases(rows);
#ifdef THORNWALL_BENCH_DAEMON
  register_whitelist_lookup_cases(rows);
  register_allow_lookup_cases(rows);
  register_connection_memory_cases(rows);
#endif
  register_ban_cases(rows);
  register_sweep_cases(rows);
  register_memory_cases(rows);
  return rows;
}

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
