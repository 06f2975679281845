// thornwalld --scan beside a dry-run thornwalld fed the same lines: random seeded streams over
// three watches of their own limits and prefixes, IPv4 and IPv6, whitelisted addresses and a
// prefix that holds one, repeat offenders whose bans grow and whose short bans end amid a
// session. Both must make every ban alike: its key, start, end and offence.
//
// The daemon reads each session of lines as a backlog, in one go between two sweeps of its
// clock: a ban that a later line finds ended by that line's time is lifted then, as the sweeps
// up to it would have, and the rest are held until a sweep of the clock. So sessions are hours
// apart, longer than any ban or window, and a session's bans still held are lifted (by the
// daemon's sweep, or by an admin's unban, which keeps the offence) before the next session is
// written. A ban held at a session's end is compared to the second; every ban, also those
// lifted amid a session, by the key, length and offence its log line gives.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "support/fake_sudo.hpp"
#include "support/run_program.hpp"

namespace {

using thornwall_tests::daemon_process;
using thornwall_tests::FakeSudo;
using thornwall_tests::run_program;
using thornwall_tests::TempDir;
using thornwall_tests::failed_at;
using thornwall_tests::stamp_now;
using thornwall_tests::write_file;

// A ban as both tell it: key, start, end, offence.
using ban = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;

// Seconds past the clock's whole minute.
int second_of_minute() { return static_cast<int>(std::time(nullptr) % 60); }

struct watch_of_test {
  std::string name;   // its file's name in the test's directory
  std::string extra;  // its own settings
};

const watch_of_test watches[] = {
    {"a.log", "fail_limit = 3\nwindow_minutes = 5\n"},
    {"b.log", "fail_limit = 2\nwindow_minutes = 2\nban_minutes = 2\nipv4_prefix = 24\n"},
    {"c.log", "ipv6_prefix = 56\n"},
};

// The addresses a stream draws from: few, so that keys fail often, in two watches at once, and
// come back in later sessions.
const char* const addresses[] = {
    "203.0.113.7", "203.0.113.8", "203.0.113.9", "198.51.100.70", "198.51.100.71",
    "198.51.100.77",  // whitelisted alone: its /24 is never banned whole
    "198.51.100.90", "2001:db8:1:1::5", "2001:db8:1:1:8::6", "2001:db8:1:2::7",
    "2001:db8:1:80::9", "2001:db8:2::1", "192.0.2.5",  // whitelisted
    "2001:db8:ffff::9",                                 // whitelisted
};

class ScanBesideDaemon : public testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.file("run").c_str(), 0755);
    std::ofstream out(config);
    out << "ban_minutes = 60\nwindow_minutes = 10\nfail_limit = 5\nban_growth = 2\n"
        << "ban_max_minutes = 240\noffence_memory_days = 1\nipv6_prefix = 64\n"
        << "ban_list = \"" << dir.file("thornwall.db") << "\"\nstate_dir = \""
        << dir.file("state") << "\"\ncontrol_socket = \"" << socket << "\"\n"
        << "whitelist = [\"192.0.2.0/24\", \"2001:db8:ffff::/48\", \"198.51.100.77\"]\n";
    for (const auto& w : watches) {
      write_file(dir.file(w.name), "");
      out << "\n[[watch]]\nservice = \"sshd\"\nfile = \"" << dir.file(w.name) << "\"\n" << w.extra;
    }
  }

  nlohmann::json ctl_json(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--socket", socket, "--json"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run_program(THORNWALLCTL, all);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
  }

  // Waits until the firewall (or a dry run's record) has taken every change and logged it.
  bool settled() {
    for (int i = 0; i < 500; ++i) {
      const auto status = ctl_json({"status"});
      if (status["status"].value("queued", 1) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What ends a session's bans; with a restart the daemon is no dry run, as a dry run's
  // counts end with it.
  // restart_within: also a restart inside each session, amid its first watch's lines.
  enum class between { sweep, unban, unban_and_reload, unban_and_restart, restart_within };
  void compare(unsigned seed, int sessions, between how);

  FakeSudo sudo;  // neither may run it, but for a daemon that is no dry run
  TempDir dir;
  const std::string config = dir.file("thornwall.toml");
  const std::string socket = dir.file("run/control.sock");
};

// Runs seeded streams of sessions through a dry-run daemon and the scan, and compares their bans.
void ScanBesideDaemon::compare(unsigned seed, int sessions, between how) {
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> daemon_args{"--config", config};
    const bool restarts = how == between::unban_and_restart || how == between::restart_within;
    if (!restarts) daemon_args.push_back("--dry-run");
    int runs = 0;
    auto start = [&] {
      auto d = std::make_unique<daemon_process>(
          THORNWALLD, daemon_args, dir.file("daemon.log." + std::to_string(seed) + "." +
                                     std::to_string(++runs)));
      EXPECT_TRUE(d->wait_for("running with")) << d->log();
      return d;
    };
    auto d = start();
    std::mt19937 random(seed);
    // Sessions of 15 minutes, 5 hours apart, the last ending an hour ago: within the offence
    // memory of the daemon's clock, and longer apart than the longest ban.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> scanned;
    std::vector<ban> daemon_bans;  // those held at the end of each session, as listed
    std::string logs;              // the daemon's, of every run
    for (int s = 0; s < sessions; ++s) {
      const std::time_t begin = now - 3600 - 900 - (sessions - 1 - s) * 5 * 3600;
      // Written in one go, between two of the daemon's sweeps, well before the next.
      for (int i = 0; i < 600 && (second_of_minute() < 1 || second_of_minute() > 50); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const std::time_t minute = std::time(nullptr) / 60;
      for (std::size_t w = 0; w < std::size(watches); ++w) {
        std::string text;  // the piece's, whole
        std::time_t t = begin;
        // Writes lines of the piece, then one of an address of its own (which nothing else
        // draws) and waits for it: once its failure is logged, all before it is read.
        auto write_lines = [&](int count, int part) {
          std::string more;
          for (int line = 0; line < count; ++line) {
            t += static_cast<std::time_t>(random() % 8);
            more += failed_at(addresses[random() % std::size(addresses)], t,
                              40000 + static_cast<int>(random() % 20000));
          }
          const std::string last = "100.64." + std::to_string(s * 10 + static_cast<int>(w)) +
                                   "." + std::to_string(seed * 2 + part);
          more += failed_at(last, t, 1);
          std::ofstream(dir.file(watches[w].name), std::ios::app) << more;
          text += more;
          return d->wait_for("failure of " + last + " ");
        };
        if (how == between::restart_within && w == 0) {
          // Windows and bans of the session's first half go on after the restart.
          ASSERT_TRUE(write_lines(60, 0)) << d->log();
          ASSERT_TRUE(settled());
          ASSERT_EQ(d->stop(), 0) << d->log();
          logs += d->log();
          d = start();
          ASSERT_TRUE(write_lines(60, 1)) << d->log();
        } else {
          ASSERT_TRUE(write_lines(120, 1)) << d->log();
        }
        // The scan reads the session as the watch's rotated copy, oldest first.
        const std::string copy = dir.file(watches[w].name + "." + std::to_string(sessions - s));
        write_file(copy, text);
        scanned.push_back(copy);
      }
      // The last ban of each key banned in the session is held until a sweep: it is listed.
      ASSERT_TRUE(settled());
      const auto listed = ctl_json({"list"});
      ASSERT_EQ(std::time(nullptr) / 60, minute) << "a sweep of the clock came in the middle";
      for (const auto& b : listed["bans"]) {
        daemon_bans.emplace_back(b["address"], b["banned_at"], b["lifts_at"], b["offence"]);
      }
      if (s + 1 == sessions) break;
      if (how == between::sweep) {
        // The session's bans are long over by the clock: its next sweep lifts them all.
        bool lifted = false;
        for (int i = 0; i < 750 && !lifted; ++i) {
          const auto now_listed = ctl_json({"list"});
          lifted = now_listed["bans"].empty();
          if (!lifted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(lifted) << d->log();
        continue;
      }
      for (const auto& b : listed["bans"]) ctl_json({"unban", b["address"]});
      if (how == between::unban_and_reload) {
        ::kill(d->pid(), SIGHUP);
        ASSERT_TRUE(d->wait_for("reloaded", s + 1)) << d->log();
      } else if (restarts) {
        ASSERT_TRUE(settled());
        ASSERT_EQ(d->stop(), 0) << d->log();
        logs += d->log();
        d = start();
      }
    }
    EXPECT_EQ(d->stop(), 0);
    logs += d->log();

    std::vector<std::string> args{"--scan"};
    args.insert(args.end(), scanned.begin(), scanned.end());
    args.insert(args.end(), {"--config", config, "--json"});
    const auto r = run_program(THORNWALLD, args, {"TZ=UTC"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<ban> scan_bans;
    const auto doc = nlohmann::json::parse(r.out);
    for (const auto& b : doc["bans"]) {
      scan_bans.emplace_back(b["address"], b["time"], b["lifts_at"], b["offence"]);
    }
    // Each ban the daemon held at a session's end is one of the scan's, to the second.
    std::sort(scan_bans.begin(), scan_bans.end());
    std::vector<ban> listed_only;
    for (const auto& b : daemon_bans) {
      if (!std::binary_search(scan_bans.begin(), scan_bans.end(), b)) listed_only.push_back(b);
    }
    EXPECT_THAT(listed_only, testing::IsEmpty()) << "bans the daemon held and the scan lacks";
    // Every ban either made, held or lifted by a later line: its key, length and offence as
    // its log line says them.
    using made = std::tuple<std::string, std::int64_t, std::int64_t>;
    std::vector<made> logged, scanned_bans;
    const std::regex line(R"((?:would ban|banned) (\S+) for (\d+) min(?: \(offence (\d+)\))?)");
    for (std::sregex_iterator it(logs.begin(), logs.end(), line), end; it != end; ++it) {
      const std::smatch& m = *it;
      logged.emplace_back(m[1], std::stoll(m[2]), m[3].matched ? std::stoll(m[3]) : 1);
    }
    for (const auto& [key, at, lifts, offence] : scan_bans) {
      scanned_bans.emplace_back(key, (lifts - at) / 60, offence);
    }
    std::sort(logged.begin(), logged.end());
    std::sort(scanned_bans.begin(), scanned_bans.end());
    std::vector<made> scan_only, daemon_only;
    std::set_difference(scanned_bans.begin(), scanned_bans.end(), logged.begin(), logged.end(),
                        std::back_inserter(scan_only));
    std::set_difference(logged.begin(), logged.end(), scanned_bans.begin(), scanned_bans.end(),
                        std::back_inserter(daemon_only));
    EXPECT_THAT(scan_only, testing::IsEmpty()) << "bans of the scan alone";
    EXPECT_THAT(daemon_only, testing::IsEmpty()) << "bans of the daemon alone";
    EXPECT_GT(daemon_bans.size(), 4u) << "a stream that bans little shows little";
    EXPECT_GT(scan_bans.size(), 4u) << "a stream that bans little shows little";
    std::int64_t repeated = 0;
    for (const auto& b : scan_bans) repeated = std::max(repeated, std::get<3>(b));
    EXPECT_GE(repeated, 2) << "repeat offenders' bans grow";
    if (!restarts) {
      EXPECT_TRUE(sudo.commands().empty());
    }
  }
}

TEST_F(ScanBesideDaemon, BothMakeEveryBanAlikeWhenTheClocksSweepLiftsASessionsBans) {
  compare(1, 2, between::sweep);
}

TEST_F(ScanBesideDaemon, BothMakeEveryBanAlikeWhenAnAdminLiftsASessionsBans) {
  compare(2, 4, between::unban);
  compare(3, 4, between::unban);  // the followed files go on where the first run left them
}

// A reload or a restart builds the daemon's counting again from what it kept.
TEST_F(ScanBesideDaemon, BothMakeEveryBanAlikeOverReloadsAndRestarts) {
  compare(4, 4, between::unban_and_reload);
  compare(5, 4, between::unban_and_restart);
}

// A restart in the middle of a session's lines: the start runs no sweep ahead of the backlog's
// own times, so the windows those lines still hold open stay open.
TEST_F(ScanBesideDaemon, BothMakeEveryBanAlikeOverRestartsWithinASession) {
  compare(6, 3, between::restart_within);
}

}  // namespace
