// A small host for the real-firewall tests: builds one engine on a ban list file, performs the
// steps given on the command line in order, and destroys the engine (whose worker makes its last
// sweep) before it exits. Each step prints one line, so that a script can check what the engine
// answered as well as what the firewall did.
//
//   e2e_driver DB [--ban-minutes N] STEP...
//
//   fail:ADDR       fail(ADDR)                      prints "fail ADDR true|false"
//   ban:ADDR        ban(ADDR)                       prints "ban ADDR true|false"
//   white:ADDR      add_white_list(ADDR)            prints "white ADDR"
//   age:SECONDS     moves every recorded ban time back by SECONDS
//   age:POS:SECONDS moves the ban time at position POS back by SECONDS
//   sweep           one sweep, as the worker makes it  prints "sweep"
//   bans            prints "bans ADDR ADDR ..." (the ban list in order)
//
// Settings: ban duration N minutes (default 1), failure window 30 minutes, failure limit 3.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/test_access.hpp"
#include "thornwall/thornwall.hpp"

namespace {

using access = quorvan::thornwall_test_access;

const char* yes_no(bool b) { return b ? "true" : "false"; }

int usage(const char* why) {
  std::fprintf(stderr, "e2e_driver: %s\nusage: e2e_driver DB [--ban-minutes N] STEP...\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no ban list file given");
  const std::string db = argv[1];
  std::vector<std::string> steps(argv + 2, argv + argc);
  std::uint32_t ban_minutes = 1;
  if (steps.size() >= 2 && steps[0] == "--ban-minutes") {
    ban_minutes = static_cast<std::uint32_t>(std::strtoul(steps[1].c_str(), nullptr, 10));
    steps.erase(steps.begin(), steps.begin() + 2);
  }

  quorvan::thornwall engine(ban_minutes, 30, 3, db);
  for (const std::string& step : steps) {
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "fail") {
      std::printf("fail %s %s\n", arg.c_str(), yes_no(engine.fail(arg)));
    } else if (verb == "ban") {
      std::printf("ban %s %s\n", arg.c_str(), yes_no(engine.ban(arg)));
    } else if (verb == "white") {
      engine.add_white_list(arg);
      std::printf("white %s\n", arg.c_str());
    } else if (verb == "age") {
      const auto second = arg.find(':');
      if (second == std::string::npos) {
        access::age_bans(engine, std::strtoll(arg.c_str(), nullptr, 10));
      } else {
        const auto position = std::strtoul(arg.substr(0, second).c_str(), nullptr, 10);
        const auto seconds = std::strtoll(arg.substr(second + 1).c_str(), nullptr, 10);
        const auto bans = access::bans(engine);
        if (position >= bans.size()) return usage(("no ban at position " + arg).c_str());
        access::set_ban_time(engine, position, bans[position].ban_time - seconds);
      }
      std::printf("age %s\n", arg.c_str());
    } else if (verb == "sweep") {
      access::sweep(engine);
      std::printf("sweep\n");
    } else if (verb == "bans") {
      std::string line = "bans";
      for (const auto& b : access::bans(engine)) line += " " + b.ip;
      std::printf("%s\n", line.c_str());
    } else {
      return usage(("unknown step " + step).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
