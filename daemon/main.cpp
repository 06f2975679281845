// thornwalld: follows the logs and the journal of the host's services, recognises failed logins
// and bans, through the engine, the addresses that keep failing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "patterns/patterns.hpp"
#include "scan/scan.hpp"
#include "thornwall/thornwall.hpp"
#include "lifecycle.hpp"

namespace {

constexpr const char* usage =
    "usage: thornwalld [--config PATH] [--dry-run]\n"
    "       thornwalld --check [--config PATH]\n"
    "       thornwalld --scan FILE... [--config PATH] [--json] [--html PAGE] [--threads N]\n"
    "       thornwalld --services\n"
    "\n"
    "  --config PATH  the configuration (default /etc/thornwall/thornwall.toml)\n"
    "  --check        check the configuration, say what would be watched, and exit\n"
    "  --dry-run      run as usual, but only say \"would ban ADDR\": no firewall command, no ban\n"
    "                 list written\n"
    "  --scan FILE... replay whole log files (plain or .gz, in the order given) and say which\n"
    "                 addresses would have been banned, and why; --json for one JSON document;\n"
    "                 --html PAGE: also write the report as one self-contained HTML file;\n"
    "                 --threads N: threads that read lines (0: one per core, the default;\n"
    "                 1: the counting thread alone); the result is the same for every N\n"
    "  --services     list the built-in services, each pattern's id and an example line\n"
    "  --version      print the version\n";

}  // namespace

// Exit code 2 means a command line that cannot be used; otherwise the code is that of the mode
// that ran. Arguments are taken left to right, and --services, --version and --help return as soon
// as they are met, so whatever follows them is not looked at.
int main(int argc, char** argv) {
  std::string config_path = quorvan::config::default_path;
  bool check = false, dry_run = false, scan = false, json = false;
  unsigned threads = 0;
  std::vector<std::string> files;
  std::string html;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value must be there: as the last argument, --config fails this test and ends in the
    // unknown-argument branch. --html and --threads do the same.
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_path = arg.substr(9);
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--scan") {
      scan = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--html" && i + 1 < argc) {
      html = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      const std::string n = argv[++i];
      // Three digits at most, so stoul below can neither throw nor overflow: "", "-1" and "1000"
      // all stop here.
      if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != n.npos) {
        std::fprintf(stderr, "thornwalld: --threads takes a number from 0 to 999, not '%s'\n",
                     n.c_str());
        return 2;
      }
      threads = static_cast<unsigned>(std::stoul(n));
    } else if (arg == "--services") {
      for (const auto& line : quorvan::patterns::describe_builtins()) {
        std::printf("%s\n", line.c_str());
      }
      return 0;
    } else if (arg == "--version") {
      std::printf("thornwalld %s\n", THORNWALL_VERSION);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (scan && !arg.empty() && arg[0] != '-') {
      // A bare word is a file only once --scan has been seen: "--scan a --json b" collects a and
      // b, while "a --scan b" is refused at a.
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "thornwalld: unknown argument '%s'\n%s", arg.c_str(), usage);
      return 2;
    }
  }
  // Options that mean something only with --scan. 0 is also the default of threads, so --threads 0
  // does not count as one.
  const bool scan_options = json || threads != 0 || !html.empty();
  // The flags add up as 0 or 1 each, so --check --dry-run gives 2 and is refused, while a flag
  // given twice still counts once. A sum of 0 is the plain daemon.
  if (check + dry_run + scan > 1 || (scan_options && !scan) || (scan && files.empty())) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (check) return quorvan::check_configuration(config_path);
  if (scan) return quorvan::run_scan(files, config_path, json, threads, html);
  return quorvan::run_daemon({config_path, dry_run});
}
