// thornwalld as an admin runs it: a followed file, the stand-in sudo first on PATH, its log, its
// state across stops, crashes and reloads, and its control socket.
#include <csignal>
#include <ctime>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "support/fake_sudo.hpp"
#include "support/run_program.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using thornwall_tests::daemon_process;
using thornwall_tests::FakeSudo;
using thornwall_tests::file_exists;
using thornwall_tests::occurrences;
using thornwall_tests::read_file;
using thornwall_tests::run_program;
using thornwall_tests::TempDir;
using thornwall_tests::failed_at;
using thornwall_tests::stamp_now;
using thornwall_tests::write_file;

std::string failed(const std::string& address, int port = 40000) {
  // sshd's own log file form (sshd -E): the bare message, a carriage return before the feed.
  return "Failed password for root from " + address + " port " + std::to_string(port) + " ssh2\r\n";
}

std::string insert_of(const std::string& a) { return "ufw insert 1 deny from " + a + " to any"; }

// A ban as the daemon lists it or the scan reports it.
struct ban_seen {
  std::string address;
  std::int64_t at = 0, lifts_at = 0;
  int offence = 0;
  bool operator==(const ban_seen&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ban_seen& b) {
    return out << b.address << " from " << b.at << " to " << b.lifts_at << " (offence "
               << b.offence << ")";
  }
};

class Daemon : public testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.file("run").c_str(), 0755);
    write_config("");
    append("");
  }

  void write_config(const std::string& extra, int limit = 3) {
    std::ofstream(config) << "ban_minutes = 60\nwindow_minutes = 10\nfail_limit = " << limit
                          << "\nban_list = \"" << db << "\"\nstate_dir = \"" << dir.file("state")
                          << "\"\ncontrol_socket = \"" << socket << "\"\n"
                          << "whitelist = [\"127.0.0.1\", \"192.0.2.0/24\"]\n"
                          << extra << "\n[[watch]]\nservice = \"sshd\"\nfile = \"" << log_file
                          << "\"\n";
  }
  void append(const std::string& text) {
    std::ofstream(log_file, std::ios::app | std::ios::binary) << text;
  }

  std::unique_ptr<daemon_process> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--config", config};
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<daemon_process>(THORNWALLD, args, dir.file("daemon.log." + std::to_string(++runs)));
    EXPECT_TRUE(d->wait_for("watching file " + log_file)) << d->log();
    EXPECT_TRUE(d->wait_for("running with")) << d->log();
    return d;
  }

  std::string ctl(const std::vector<std::string>& args, int& status) {
    std::vector<std::string> all{"--socket", socket};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run_program(THORNWALLCTL, all);
    status = r.code;
    return r.out + r.err;
  }

  // What thornwallctl list shows of key's ban; none when it has none.
  std::vector<ban_seen> listed(const std::string& key) {
    int status = 0;
    const auto doc = nlohmann::json::parse(ctl({"list", "--json"}, status), nullptr, false);
    std::vector<ban_seen> out;
    if (!doc.is_object() || !doc.contains("bans")) return out;
    for (const auto& b : doc["bans"]) {
      if (b["address"] != key) continue;
      out.push_back({key, b["banned_at"], b["lifts_at"], b["offence"]});
    }
    return out;
  }
  // The bans of key that thornwalld --scan of the whole log makes, by the same configuration.
  std::vector<ban_seen> scanned(const std::string& key) {
    const auto r = run_program(THORNWALLD, {"--scan", log_file, "--config", config, "--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    std::vector<ban_seen> out;
    if (!doc.is_object() || !doc.contains("bans")) return out;
    for (const auto& b : doc["bans"]) {
      if (b["address"] != key) continue;
      out.push_back({key, b["time"], b["lifts_at"], b["offence"]});
    }
    return out;
  }

  std::vector<std::string> inserts() const {
    std::vector<std::string> out;
    for (const auto& c : sudo.commands()) {
      if (c.rfind("ufw insert", 0) == 0 || c.rfind("ufw prepend", 0) == 0) out.push_back(c);
    }
    return out;
  }

  FakeSudo sudo;
  TempDir dir;
  const std::string config = dir.file("thornwall.toml");
  const std::string db = dir.file("thornwall.db");
  const std::string log_file = dir.file("sshd.log");
  const std::string socket = dir.file("run/control.sock");
  int runs = 0;
};

// Two failures, a stop (clean or a crash), one failure while stopped, a start: the third failure
// bans, and none of the first two is counted again.
TEST_F(Daemon, CountsSurviveAStopOrACrashAndNoLineIsReadTwice) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
    const std::string attacker = signal == SIGTERM ? "203.0.113.7" : "203.0.113.8";
    auto first = start();
    append(failed(attacker) + failed(attacker));
    ASSERT_TRUE(first->wait_for("failure of " + attacker, 2)) << first->log();
    const int status = first->stop(signal);
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0) << first->log();
    }
    EXPECT_THAT(inserts(), Not(testing::Contains(insert_of(attacker))));

    append(failed(attacker));
    auto second = start();
    ASSERT_TRUE(second->wait_for("banned " + attacker)) << second->log();
    EXPECT_EQ(occurrences(second->log(), "failure of " + attacker), 1) << second->log();
    EXPECT_THAT(inserts(), testing::Contains(insert_of(attacker)));
    EXPECT_EQ(second->stop(), 0);
    EXPECT_THAT(read_file(db), HasSubstr(attacker + "-"));
  }
}

TEST_F(Daemon, SpellingsOfOneAddressAreOneAttackerAndTheWhitelistIsNeverCounted) {
  auto d = start();
  append(failed("2001:DB8:0::1") + failed("2001:db8::1") + failed("::ffff:127.0.0.1") +
         failed("192.0.2.200") + failed("192.0.2.200") + failed("192.0.2.200") +
         failed("2001:0db8:0000::0001"));
  ASSERT_TRUE(d->wait_for("banned 2001:db8::1")) << d->log();
  EXPECT_THAT(d->log(), Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(d->log(), Not(HasSubstr("192.0.2.200")));
  EXPECT_THAT(inserts(), ElementsAre(insert_of("2001:db8::1")));
}

TEST_F(Daemon, AnAddressWhoseBanIsInForceIsNotCountedAgain) {
  auto d = start();
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7"));
  ASSERT_TRUE(d->wait_for("banned 203.0.113.7")) << d->log();
  // Late lines of the same attacker, then a marker line of another one to know they were read.
  append(failed("203.0.113.7", 40001) + failed("203.0.113.7", 40002) + failed("203.0.113.7") +
         failed("198.51.100.1"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log();
  EXPECT_EQ(occurrences(d->log(), "failure of 203.0.113.7"), 3);
  EXPECT_THAT(inserts(), ElementsAre(insert_of("203.0.113.7")));
  EXPECT_EQ(occurrences(read_file(db), "203.0.113.7-"), 1);
}

TEST_F(Daemon, AFailedBanIsLoggedWithTheFirewallsAnswer) {
  sudo.reply("insert", "Skipping inserting existing rule\n");
  auto d = start();
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7"));
  EXPECT_TRUE(d->wait_for("ban 203.0.113.7 failed: ufw answered 'Skipping inserting existing rule'"))
      << d->log();
}

TEST_F(Daemon, ADryRunSaysWhatItWouldBanAndTouchesNothing) {
  auto d = start({"--dry-run"});
  append(failed("203.0.113.7") + failed("203.0.113.7"));
  ASSERT_TRUE(d->wait_for("failure of 203.0.113.7", 2)) << d->log();
  ::kill(d->pid(), SIGHUP);  // a dry run keeps its counts across a reload too
  ASSERT_TRUE(d->wait_for("reloaded")) << d->log();
  append(failed("203.0.113.7"));
  ASSERT_TRUE(d->wait_for("would ban 203.0.113.7")) << d->log();
  int status = 0;
  EXPECT_THAT(ctl({"list", "--json"}, status), HasSubstr("203.0.113.7"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(d->stop(), 0);
  EXPECT_THAT(sudo.commands(), IsEmpty());
  EXPECT_FALSE(file_exists(db));
  EXPECT_FALSE(file_exists(dir.file("state/failures.journal")));
}

TEST_F(Daemon, AReloadKeepsCountsAndBansAndTakesTheNewSettings) {
  auto d = start();
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7") +
         failed("198.51.100.1") + failed("198.51.100.1") + failed("198.51.100.9"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.9")) << d->log();
  write_config("# the office moved\n", 3);
  std::ofstream(config, std::ios::app) << "";
  ::kill(d->pid(), SIGHUP);
  ASSERT_TRUE(d->wait_for("reloaded")) << d->log();
  append(failed("198.51.100.1"));
  ASSERT_TRUE(d->wait_for("banned 198.51.100.1")) << d->log();
  int status = 0;
  const std::string listed = ctl({"list", "--json"}, status);
  EXPECT_THAT(listed, HasSubstr("203.0.113.7"));
  EXPECT_THAT(listed, HasSubstr("198.51.100.1"));
  // A configuration with a fault is refused; the daemon carries on with the one it has.
  std::ofstream(config, std::ios::app) << "bantime = 5\n";
  ::kill(d->pid(), SIGHUP);
  ASSERT_TRUE(d->wait_for("reload refused")) << d->log();
  append(failed("198.51.100.9") + failed("198.51.100.9"));
  EXPECT_TRUE(d->wait_for("banned 198.51.100.9")) << d->log();
}

TEST_F(Daemon, JunkLinesNeitherCrashNorBan) {
  auto d = start();
  std::string junk;
  junk += std::string("Failed password for root from 203.0.113.7\0 port 1 ssh2\n", 55);
  junk += "\xff\xfe Failed password for \xc3\x28 from 203.0.113.7 port 2 ssh2 \xed\xa0\x80\n";
  junk += std::string(1 << 20, 'A') + " Failed password for root from 203.0.113.7 port 3 ssh2\n";
  for (int i = 0; i < 256; ++i) junk += static_cast<char>(i);
  junk += "\n";
  append(junk + failed("198.51.100.1"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log().substr(0, 2000);
  EXPECT_LE(occurrences(d->log(), "failure of 203.0.113.7"), 1);
  EXPECT_THAT(inserts(), IsEmpty());
  EXPECT_EQ(d->stop(), 0);
}

TEST_F(Daemon, TheControlSocketShowsAndChangesWhatTheDaemonHolds) {
  auto d = start();
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("198.51.100.1"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log();
  int status = 0;
  EXPECT_THAT(ctl({"status"}, status), HasSubstr(log_file));
  EXPECT_EQ(status, 0);
  // The figures status shows follow every change: failures, bans, lifts and forgetting.
  auto shows = [&](int tracked, int bans) {
    int code = 0;
    const std::string shown = ctl({"status", "--json"}, code);
    const auto doc = nlohmann::json::parse(shown, nullptr, false);
    if (doc.is_object() && doc.contains("status") &&
        doc["status"].value("failures_tracked", -1) == tracked &&
        doc["status"].value("bans", -1) == bans) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << shown;
  };
  EXPECT_TRUE(shows(2, 0));

  EXPECT_THAT(ctl({"ban", "2001:DB8::7"}, status), testing::_);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(d->wait_for("banned 2001:db8::7")) << d->log();
  EXPECT_TRUE(shows(2, 1));
  EXPECT_THAT(inserts(), ElementsAre(insert_of("2001:db8::7")));
  ctl({"ban", "192.0.2.9"}, status);
  EXPECT_EQ(status, 1) << "whitelisted";
  EXPECT_THAT(ctl({"ban", "not-an-address; reboot"}, status), HasSubstr("not an address"));
  EXPECT_EQ(status, 1);
  EXPECT_THAT(ctl({"list", "--json"}, status), HasSubstr("2001:db8::7"));

  ctl({"unban", "2001:db8::7"}, status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(d->wait_for("lifted 2001:db8::7")) << d->log();
  EXPECT_THAT(sudo.commands(), testing::Contains("ufw delete deny from 2001:db8::7 to any"));
  EXPECT_THAT(read_file(db), Not(HasSubstr("2001:db8::7")));
  EXPECT_THAT(ctl({"unban", "2001:db8::7"}, status), HasSubstr("not banned"));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(shows(2, 0));

  // Forgetting the two failures of 203.0.113.7: one more is then only its first.
  ctl({"forget", "203.0.113.7"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(shows(1, 0));
  append(failed("203.0.113.7") + failed("198.51.100.2"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.2")) << d->log();
  EXPECT_TRUE(shows(3, 0));
  EXPECT_THAT(d->log(), Not(HasSubstr("banned 203.0.113.7")));
  ctl({"forget", "203.0.113.99"}, status);
  EXPECT_EQ(status, 1);
}

// thornwallctl metrics: each ban counted by who made it, each lift by why, the bans in force by
// family, the latency of the ban the log made (and of no other), the failures by pattern.
TEST_F(Daemon, TheMetricsCountBansByOriginLiftsByReasonAndTimeTheLogsBans) {
  auto d = start();
  auto metrics = [&] {
    int status = 0;
    const std::string text = ctl({"metrics"}, status);
    EXPECT_EQ(status, 0) << text;
    return text;
  };
  // The value of the sample written as series ("name{labels}"); -1 when there is none.
  auto sample = [&](const std::string& text, const std::string& series) {
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 2));
  };
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7"));
  ASSERT_TRUE(d->wait_for("banned 203.0.113.7")) << d->log();
  int status = 0;
  ctl({"ban", "2001:db8::7"}, status);
  ASSERT_TRUE(d->wait_for("banned 2001:db8::7")) << d->log();
  std::string text = metrics();
  const struct {
    std::string series;
    double value;
  } before_lift[] = {
      {"thornwall_bans_total{origin=\"log\"}", 1},
      {"thornwall_bans_total{origin=\"manual\"}", 1},
      {"thornwall_bans_total{origin=\"peer\"}", 0},
      {"thornwall_bans_in_force{family=\"ipv4\"}", 1},
      {"thornwall_bans_in_force{family=\"ipv6\"}", 1},
      {"thornwall_ban_latency_seconds_count", 1},  // the admin's ban is not timed
      {"thornwall_failures_total{watch=\"file " + log_file + "\",pattern=\"sshd-failed-password\"}", 3},
      {"thornwall_firewall_errors_total", 0},
      {"thornwall_firewall_batch_size_sum", 2},
  };
  for (const auto& c : before_lift) {
    EXPECT_EQ(sample(text, c.series), c.value) << c.series << "\n" << text;
  }
  ctl({"unban", "2001:db8::7"}, status);
  ASSERT_TRUE(d->wait_for("lifted 2001:db8::7")) << d->log();
  text = metrics();
  EXPECT_EQ(sample(text, "thornwall_lifts_total{reason=\"manual\"}"), 1) << text;
  EXPECT_EQ(sample(text, "thornwall_lifts_total{reason=\"expiry\"}"), 0) << text;
  EXPECT_EQ(sample(text, "thornwall_bans_in_force{family=\"ipv6\"}"), 0) << text;
  EXPECT_EQ(sample(text, "thornwall_bans_in_force{family=\"ipv4\"}"), 1) << text;
}

TEST_F(Daemon, ASecondDaemonOnTheSameConfigurationRefusesToStart) {
  auto d = start();
  daemon_process second(THORNWALLD, {"--config", config}, dir.file("second.log"));
  EXPECT_EQ(second.stop(0, std::chrono::seconds(10)), 1) << second.log();
  EXPECT_THAT(second.log(), HasSubstr("another thornwalld is running"));
  int status = 0;
  ctl({"status"}, status);
  EXPECT_EQ(status, 0) << "the first one still answers";
}

// Lines read in one go after downtime count at their own times: failures hours apart never
// share a window.
// Any program may end one line of a syslog file in "\r\n" (a user name the server writes raw is
// enough); every failure after it still counts, in the same run and after a restart.
TEST_F(Daemon, OneLineEndingInCrLfBlindsNoLaterLineOfASyslogFile) {
  auto first = start();
  const std::time_t now = std::time(nullptr);
  std::string odd = failed_at("198.51.100.1", now);
  odd.insert(odd.size() - 1, "\r");
  append(odd + failed_at("203.0.113.7", now) + failed_at("203.0.113.7", now));
  ASSERT_TRUE(first->wait_for("failure of 203.0.113.7", 2)) << first->log();
  EXPECT_EQ(occurrences(first->log(), "failure of 198.51.100.1"), 1) << first->log();
  EXPECT_EQ(first->stop(), 0) << first->log();

  append(failed_at("203.0.113.7", now) + odd + failed_at("203.0.113.9", now));
  auto second = start();
  ASSERT_TRUE(second->wait_for("banned 203.0.113.7")) << second->log();
  ASSERT_TRUE(second->wait_for("failure of 203.0.113.9")) << second->log();
  append(failed_at("203.0.113.9", now));
  ASSERT_TRUE(second->wait_for("failure of 203.0.113.9", 2)) << second->log();
}

TEST_F(Daemon, ABacklogReadAfterDowntimeCountsFailuresAtTheirOwnTimes) {
  start()->stop();  // a first run takes its place at the end of the file
  const std::time_t now = std::time(nullptr);
  append(failed_at("203.0.113.7", now - 4 * 3600) + failed_at("203.0.113.7", now - 2 * 3600) +
         failed_at("203.0.113.7", now - 60) + failed_at("198.51.100.1", now));
  auto d = start();
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log();
  EXPECT_EQ(occurrences(d->log(), "failure of 203.0.113.7"), 3) << d->log();
  EXPECT_THAT(d->log(), Not(HasSubstr("banned 203.0.113.7")));
  EXPECT_THAT(inserts(), IsEmpty());
}

// A restart agrees with the scan of the same lines on every ban (its key, start and length).
// Times fall on whole minutes, where the scan's sweeps and the daemon's coincide.

// A ban that ended while the daemon was stopped ends at its own expiry: the failures after it,
// read at the start, count and ban again, as the scan bans.
TEST_F(Daemon, ABanThatEndedWhileStoppedEndsAtItsExpiryAsTheScanSays) {
  start()->stop();  // a first run takes its place at the end of the file
  const std::time_t now = std::time(nullptr);
  const std::time_t t = now - now % 60 - 7200;
  // The first run makes a ban that is over when made, and must stop before a sweep lifts it.
  // Should its whole minute fall between its start and its stop, the next address tries again,
  // a minute from any other.
  std::string attacker;
  std::vector<ban_seen> made;
  for (const std::string a : {"203.0.113.7", "203.0.113.8"}) {
    append(failed_at(a, t) + failed_at(a, t + 60) + failed_at(a, t + 120));
    auto d = start();
    ASSERT_TRUE(d->wait_for("banned " + a)) << d->log();
    made = listed(a);
    EXPECT_EQ(d->stop(), 0);
    if (d->log().find("lifted " + a) == std::string::npos) {
      attacker = a;
      break;
    }
  }
  ASSERT_FALSE(attacker.empty()) << "each first run was swept before it stopped";
  // Stopped with the ban in force; three failures after its end, before the start.
  append(failed_at(attacker, t + 3780) + failed_at(attacker, t + 3840) +
         failed_at(attacker, t + 3900));
  auto d = start();
  ASSERT_TRUE(d->wait_for("banned " + attacker + " for 60 min (offence 2)")) << d->log();
  const std::vector<ban_seen> again = listed(attacker);
  made.insert(made.end(), again.begin(), again.end());
  EXPECT_THAT(made, ElementsAre(ban_seen{attacker, t + 120, t + 3720, 1},
                                ban_seen{attacker, t + 3900, t + 7500, 2}));
  EXPECT_EQ(made, scanned(attacker));
}

// A failure written while the daemon was stopped completes the window the failures before the
// stop opened, as the scan counts it, however long ago the window ended by the clock.
TEST_F(Daemon, AFailureWrittenWhileStoppedCompletesItsWindowAsTheScanSays) {
  start()->stop();  // a first run takes its place at the end of the file
  const std::time_t now = std::time(nullptr);
  const std::time_t t = now - now % 60 - 1800;
  const std::string attacker = "198.51.100.7";
  {
    auto d = start();
    append(failed_at(attacker, t) + failed_at(attacker, t + 60));
    ASSERT_TRUE(d->wait_for("failure of " + attacker, 2)) << d->log();
    EXPECT_EQ(d->stop(), 0);
  }
  append(failed_at(attacker, t + 120));
  auto d = start();
  ASSERT_TRUE(d->wait_for("banned " + attacker)) << d->log();
  EXPECT_THAT(listed(attacker), ElementsAre(ban_seen{attacker, t + 120, t + 3720, 1}));
  EXPECT_EQ(listed(attacker), scanned(attacker));
}

// A backlog of thousands of counted lines, read in one go: every failure is counted once, in the
// order of its lines, and what was counted outlasts a restart.
// Megabytes of backlog, more than one pump reads, read by several threads: each failure once, in
// line order, the closing line of a connection that counted counts nothing, wherever the batches
// and the pumps are cut, and the source's place is kept once all is counted.
TEST_F(Daemon, ABacklogOfThousandsOfFailuresCountsEachOnceInLineOrder) {
  start()->stop();  // a first run takes its place at the end of the file
  std::string backlog;
  std::vector<std::string> order;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 64000; ++i) {
      const std::string a = "198." + std::to_string(18 + i / 62500) + "." +
                            std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
      backlog += failed(a, 40000 + round);
      backlog += "Connection closed by authenticating user root " + a + " port " +
                 std::to_string(40000 + round) + " [preauth]\r\n";
      order.push_back(a);
    }
  }
  ASSERT_GT(backlog.size(), 16u << 20) << "more than a pump reads";
  append(backlog);
  {
    auto d = start();
    ASSERT_TRUE(d->wait_for("failure of " + order.back(), 2, std::chrono::seconds(120)))
        << d->log().substr(0, 2000);
    EXPECT_EQ(d->stop(), 0);
    std::vector<std::string> logged;
    const std::string text = d->log();
    for (auto at = text.find("failure of "); at != std::string::npos;
         at = text.find("failure of ", at + 1)) {
      const auto from = at + 11;
      logged.push_back(text.substr(from, text.find(' ', from) - from));
    }
    EXPECT_EQ(logged, order);
    EXPECT_THAT(inserts(), IsEmpty()) << "two failures each, three ban";
  }
  // Each address has two failures kept: the third bans it, and no line is read again.
  append(failed(order.front(), 41000));
  auto d = start();
  ASSERT_TRUE(d->wait_for("banned " + order.front())) << d->log();
  EXPECT_EQ(occurrences(d->log(), "failure of "), 1) << d->log().substr(0, 2000);
}

// thornwallctl ban and the line that reaches the limit, at once: one ban, whoever wins.
TEST_F(Daemon, AnAdminsBanRacingTheLimitReachingLineBansOnce) {
  auto d = start();
  for (int round = 0; round < 5; ++round) {
    const std::string a = "203.0.113." + std::to_string(10 + round);
    append(failed(a) + failed(a));
    ASSERT_TRUE(d->wait_for("failure of " + a, 2)) << d->log();
    std::thread line([&] { append(failed(a)); });
    int status = 0;
    const std::string answer = ctl({"ban", a}, status);
    line.join();
    EXPECT_TRUE(status == 0 || answer.find("already banned") != std::string::npos) << answer;
    ASSERT_TRUE(d->wait_for("banned " + a)) << d->log();
  }
  append(failed("198.51.100.1"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log();
  EXPECT_EQ(inserts().size(), 5u) << d->log();
  EXPECT_EQ(d->stop(), 0);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(occurrences(read_file(db), "203.0.113." + std::to_string(10 + round) + "-"), 1);
  }
}

// The state journal holds a ban that the ban list does not (a crash between the two, or a list
// that could not be rewritten): after the restart it is listed, and lifted when asked.
TEST_F(Daemon, EveryRuleTheDaemonMadeIsListedAfterACrashAndCanBeLifted) {
  write_file(dir.file("not-a-dir"), "");
  // A ban list whose directory is a plain file: every rewrite fails.
  std::ofstream(config) << "ban_minutes = 60\nwindow_minutes = 10\nfail_limit = 3\nban_list = \""
                        << dir.file("not-a-dir/thornwall.db") << "\"\nstate_dir = \""
                        << dir.file("state") << "\"\ncontrol_socket = \"" << socket
                        << "\"\n[[watch]]\nservice = \"sshd\"\nfile = \"" << log_file << "\"\n";
  {
    auto d = start();
    append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7"));
    ASSERT_TRUE(d->wait_for("banned 203.0.113.7")) << d->log();
    EXPECT_TRUE(d->wait_for("ban list: cannot rewrite")) << d->log();
    d->stop(SIGKILL);
  }
  auto d = start();
  int status = 0;
  EXPECT_THAT(ctl({"list"}, status), HasSubstr("203.0.113.7"));
  EXPECT_EQ(status, 0);
  ctl({"unban", "203.0.113.7"}, status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(d->wait_for("lifted 203.0.113.7")) << d->log();
  EXPECT_THAT(sudo.commands(), testing::Contains("ufw delete deny from 203.0.113.7 to any"));
}

// The ban list file follows the bans in force one batch at a time: a ban adds its line, a lift
// takes its line out, and a list cut short by a host's crash (its last line half written) is
// rewritten whole at start, so the lines after it stand on their own. A stop and a crash both
// leave it as the daemon held it.
TEST_F(Daemon, TheBanListFileHoldsEachBanInForceOnceThroughBansLiftsAndACutLine) {
  const std::string now = std::to_string(std::time(nullptr));
  write_file(db, "198.51.100.9-" + now + "\n203.0.113.");
  // Each line whole, and the addresses in it, in order.
  auto addresses = [&] {
    std::vector<std::string> out;
    const std::string text = read_file(db);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      const auto dash = line.find('-');
      EXPECT_NE(dash, std::string::npos) << line;
      EXPECT_EQ(line.find_first_not_of("0123456789", dash + 1), std::string::npos) << line;
      out.push_back(line.substr(0, dash));
    }
    return out;
  };
  int status = 0;
  {
    auto d = start();
    for (const std::string a : {"203.0.113.1", "203.0.113.2"}) {
      ctl({"ban", a}, status);
      ASSERT_TRUE(d->wait_for("banned " + a)) << d->log();
    }
    EXPECT_THAT(addresses(), ElementsAre("198.51.100.9", "203.0.113.1", "203.0.113.2"));
    ctl({"unban", "203.0.113.1"}, status);
    ASSERT_TRUE(d->wait_for("lifted 203.0.113.1")) << d->log();
    EXPECT_THAT(addresses(), ElementsAre("198.51.100.9", "203.0.113.2"));
    append(failed("203.0.113.3") + failed("203.0.113.3") + failed("203.0.113.3"));
    ASSERT_TRUE(d->wait_for("banned 203.0.113.3")) << d->log();
    EXPECT_THAT(addresses(), ElementsAre("198.51.100.9", "203.0.113.2", "203.0.113.3"));
    EXPECT_EQ(d->stop(), 0);
  }
  EXPECT_THAT(addresses(), ElementsAre("198.51.100.9", "203.0.113.2", "203.0.113.3"));
  {
    auto d = start();
    ctl({"ban", "203.0.113.4"}, status);
    ASSERT_TRUE(d->wait_for("banned 203.0.113.4")) << d->log();
    d->stop(SIGKILL);
  }
  EXPECT_THAT(addresses(),
              ElementsAre("198.51.100.9", "203.0.113.2", "203.0.113.3", "203.0.113.4"));
  auto d = start();
  EXPECT_THAT(addresses(),
              ElementsAre("198.51.100.9", "203.0.113.2", "203.0.113.3", "203.0.113.4"));
}

// A damaged record of the state journal is skipped and logged, never restored: a flipped bit
// that makes another address of a ban's key bans nobody, the bans around it are kept, and the
// ban list still names the real one.
TEST_F(Daemon, ADamagedRecordOfTheStateJournalIsLoggedAndNeverRestored) {
  {
    auto d = start();
    int status = 0;
    ctl({"ban", "203.0.113.7"}, status);
    ASSERT_TRUE(d->wait_for("banned 203.0.113.7")) << d->log();
    ctl({"ban", "198.51.100.1"}, status);  // its batch goes after the list's rewrite for the first
    ASSERT_TRUE(d->wait_for("banned 198.51.100.1")) << d->log();
    EXPECT_EQ(d->stop(), 0);
  }
  const std::string journal = dir.file("state/failures.journal");
  std::string text = read_file(journal);
  const auto at = text.find("B 203.0.113.7 ");
  ASSERT_NE(at, std::string::npos) << text;
  text[at + 12] ^= 1;  // "203.0.113.6"
  write_file(journal, text);
  auto d = start();
  EXPECT_TRUE(d->wait_for("state: skipped a damaged record of " + journal + ", line ")) << d->log();
  EXPECT_THAT(d->log(), HasSubstr("the journal as read is kept in " + journal + ".damaged"));
  int status = 0;
  const std::string listed = ctl({"list"}, status);
  EXPECT_THAT(listed, HasSubstr("198.51.100.1"));
  EXPECT_THAT(listed, HasSubstr("203.0.113.7")) << "from the ban list";
  EXPECT_THAT(listed, Not(HasSubstr("203.0.113.6")));
  EXPECT_THAT(sudo.commands(), Not(testing::Contains(insert_of("203.0.113.6"))));
}

// With a slow firewall (ufw with thousands of rules), the control socket answers while the sink
// works through its queue, and a stop does not wait for the queue: what was not applied is
// applied after the restart.
TEST_F(Daemon, ASlowFirewallHoldsUpNeitherControlNorAStop) {
  sudo.delay("2");
  std::vector<std::string> attackers;
  for (int i = 1; i <= 6; ++i) attackers.push_back("203.0.113." + std::to_string(i));
  {
    auto d = start();
    for (const auto& a : attackers) append(failed(a) + failed(a) + failed(a));
    ASSERT_TRUE(d->wait_for("failure of " + attackers.back(), 3)) << d->log();
    int status = 0;
    const std::string shown = ctl({"status", "--json"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(shown, HasSubstr("\"firewall\":\"ufw\"")) << shown;
    EXPECT_THAT(shown, Not(HasSubstr("\"queued\":0"))) << shown;
    EXPECT_THAT(ctl({"list", "--json"}, status), HasSubstr("\"pending\":true"));
    // Six changes at 2 s each are 12 s; a stop takes the one command in flight at most.
    EXPECT_EQ(d->stop(SIGTERM, std::chrono::seconds(5)), 0) << d->log();
  }
  EXPECT_LT(inserts().size(), attackers.size());
  sudo.delay("");
  auto d = start();
  ASSERT_TRUE(d->wait_for("banned " + attackers.back())) << d->log();
  for (const auto& a : attackers) {
    EXPECT_THAT(inserts(), testing::Contains(insert_of(a)));
  }
}

// A dry run's bans live in its scratch state: a reload keeps them, so the next failures of a
// banned address ban nothing again.
TEST_F(Daemon, ADryRunsBansSurviveAReload) {
  auto d = start({"--dry-run"});
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7"));
  ASSERT_TRUE(d->wait_for("would ban 203.0.113.7")) << d->log();
  ::kill(d->pid(), SIGHUP);
  ASSERT_TRUE(d->wait_for("reloaded")) << d->log();
  int status = 0;
  EXPECT_THAT(ctl({"list", "--json"}, status), HasSubstr("203.0.113.7"));
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("198.51.100.1"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log();
  EXPECT_EQ(occurrences(d->log(), "would ban 203.0.113.7"), 1) << d->log();
  EXPECT_THAT(sudo.commands(), IsEmpty());
}

// A /64 is one attacker: its addresses count together and the ban covers the prefix, unless the
// prefix holds a whitelisted address, when the offender alone is banned.
TEST_F(Daemon, IPv6AttackersAreCountedAndBannedPerPrefix) {
  write_config("ipv6_prefix = 64\n");
  std::ofstream(config, std::ios::app) << "";
  // The whitelist of the fixture holds 192.0.2.0/24; add an IPv6 address inside another /64.
  std::string text = read_file(config);
  text.replace(text.find("\"192.0.2.0/24\"]"), 15, "\"192.0.2.0/24\", \"2001:db8:1:3::9\"]");
  write_file(config, text);
  auto d = start();
  append(failed("2001:db8:1:2::1") + failed("2001:db8:1:2::2") + failed("2001:db8:1:2::3"));
  ASSERT_TRUE(d->wait_for("banned 2001:db8:1:2::/64")) << d->log();
  EXPECT_THAT(inserts(), ElementsAre(insert_of("2001:db8:1:2::/64")));
  append(failed("2001:db8:1:3::1") + failed("2001:db8:1:3::2") + failed("2001:db8:1:3::1") +
         failed("2001:db8:1:3::1"));
  ASSERT_TRUE(d->wait_for("banning 2001:db8:1:3::1 alone")) << d->log();
  ASSERT_TRUE(d->wait_for("banned 2001:db8:1:3::1 for")) << d->log();
  EXPECT_THAT(inserts(), testing::Contains(insert_of("2001:db8:1:3::1")));
  int status = 0;
  EXPECT_THAT(ctl({"list"}, status), HasSubstr("2001:db8:1:2::/64"));
  // An address inside the banned prefix lifts it, and the answer names the prefix.
  EXPECT_THAT(ctl({"--json", "unban", "2001:db8:1:2::77"}, status), HasSubstr("2001:db8:1:2::/64"));
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(d->wait_for("lifted 2001:db8:1:2::/64")) << d->log();
  EXPECT_THAT(ctl({"ban", "2001:db8::/16"}, status), HasSubstr("too wide"));
  EXPECT_EQ(status, 1);
  EXPECT_THAT(ctl({"ban", "2001:db8:1:3::/64"}, status), HasSubstr("whitelisted"));
  EXPECT_EQ(status, 1);
}

// A failure inside a prefix banned in force is a failure of a banned address: not counted, and
// no narrower ban of it, whichever family.
TEST_F(Daemon, AFailureInsideABannedPrefixCountsAsBanned) {
  write_config("ipv6_prefix = 64\n");
  auto d = start();
  int status = 0;
  for (const char* prefix : {"198.18.0.0/16", "2001:db8::/32"}) {
    ctl({"ban", prefix}, status);
    EXPECT_EQ(status, 0) << prefix;
    ASSERT_TRUE(d->wait_for(std::string("banned ") + prefix)) << d->log();
  }
  append(failed("198.18.5.5") + failed("198.18.5.5") + failed("198.18.5.5") + failed("2001:db8:7:1::1") +
         failed("2001:db8:7:1::2") + failed("2001:db8:7:1::3") + failed("198.51.100.1"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log();
  EXPECT_EQ(occurrences(d->log(), "failure of 198.18.5.5"), 0) << d->log();
  EXPECT_EQ(occurrences(d->log(), "failure of 2001:db8:7:1::"), 0) << d->log();
  EXPECT_THAT(d->log(), Not(HasSubstr("banned 2001:db8:7:1::/64")));
  // Lifted, the prefix holds attackers again.
  ctl({"unban", "2001:db8::/32"}, status);
  ASSERT_TRUE(d->wait_for("lifted 2001:db8::/32")) << d->log();
  append(failed("2001:db8:7:1::1") + failed("2001:db8:7:1::2") + failed("2001:db8:7:1::3"));
  EXPECT_TRUE(d->wait_for("banned 2001:db8:7:1::/64")) << d->log();
}

// The second ban of an address within the offence memory lasts twice the first, also across a
// restart; a reload whose whitelist covers a ban lifts it at once.
TEST_F(Daemon, RepeatOffendersAndReloadsKeepTheirWord) {
  write_config("ban_growth = 2\n");
  {
    auto d = start();
    append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7"));
    ASSERT_TRUE(d->wait_for("banned 203.0.113.7 for 60 min")) << d->log();
    int status = 0;
    ctl({"unban", "203.0.113.7"}, status);
    ASSERT_TRUE(d->wait_for("lifted 203.0.113.7")) << d->log();
    EXPECT_EQ(d->stop(), 0);
  }
  auto d = start();
  append(failed("203.0.113.7") + failed("203.0.113.7") + failed("203.0.113.7"));
  ASSERT_TRUE(d->wait_for("banned 203.0.113.7 for 120 min (offence 2)")) << d->log();
  int status = 0;
  EXPECT_THAT(ctl({"list", "--json"}, status), HasSubstr("\"offence\":2"));
  std::string text = read_file(config);
  text.replace(text.find("\"192.0.2.0/24\"]"), 15, "\"192.0.2.0/24\", \"203.0.113.0/24\"]");
  write_file(config, text);
  ::kill(d->pid(), SIGHUP);
  ASSERT_TRUE(d->wait_for("lifting 203.0.113.7: the whitelist covers it now")) << d->log();
  ASSERT_TRUE(d->wait_for("lifted 203.0.113.7")) << d->log();
}

// A try and its connection's closing line count once, also with a reload or a restart between
// them: which connections have counted survives both.
TEST_F(Daemon, AnAttemptAndItsClosingLineCountOnceAcrossAReloadOrARestart) {
  write_config("", /*limit=*/2);
  const auto tried = [](const std::string& a) {
    return "Failed password for alice from " + a + " port 50000 ssh2\r\n";
  };
  const auto closed = [](const std::string& a) {
    return "Connection closed by authenticating user alice " + a + " port 50000 [preauth]\r\n";
  };
  {
    auto d = start();
    append(tried("203.0.113.7") + tried("203.0.113.8"));
    ASSERT_TRUE(d->wait_for("failure of 203.0.113.8")) << d->log();
    ::kill(d->pid(), SIGHUP);
    ASSERT_TRUE(d->wait_for("reloaded")) << d->log();
    append(closed("203.0.113.7") + failed("198.51.100.1"));
    ASSERT_TRUE(d->wait_for("failure of 198.51.100.1")) << d->log();
    EXPECT_EQ(d->stop(), 0);
    EXPECT_EQ(occurrences(d->log(), "failure of 203.0.113.7"), 1) << d->log();
  }
  auto d = start();
  append(closed("203.0.113.8") + failed("198.51.100.2"));
  ASSERT_TRUE(d->wait_for("failure of 198.51.100.2")) << d->log();
  EXPECT_THAT(d->log(), Not(HasSubstr("failure of 203.0.113.8")));
  EXPECT_THAT(inserts(), IsEmpty());
}

// Dovecot sums up a connection's tries in one line: each of them counts.
TEST_F(Daemon, ALineThatReportsSeveralTriesCountsEachOfThem) {
  std::ofstream(config) << "fail_limit = 3\nban_list = \"" << db << "\"\nstate_dir = \""
                        << dir.file("state") << "\"\ncontrol_socket = \"" << socket
                        << "\"\n[[watch]]\nservice = \"dovecot\"\nfile = \"" << log_file << "\"\n";
  auto d = start();
  const std::string stamp = stamp_now("%b %e %H:%M:%S");
  append(stamp +
         " mail dovecot: imap-login: Disconnected: Aborted login by logging out (auth failed, 3 "
         "attempts in 12 secs): user=<alice>, method=PLAIN, rip=203.0.113.7, lip=192.0.2.1, "
         "session=<Miy3O3Fj+pLAAAIC>\n");
  ASSERT_TRUE(d->wait_for("banned 203.0.113.7")) << d->log();
  EXPECT_EQ(occurrences(d->log(), "failure of 203.0.113.7"), 1) << "one line, logged once";
}

// Dovecot's own log file (log_path): no host, no tag, its default log_timestamp.
TEST_F(Daemon, DovecotsOwnLogFileBansItsFailingClient) {
  std::ofstream(config) << "fail_limit = 3\nban_list = \"" << db << "\"\nstate_dir = \""
                        << dir.file("state") << "\"\ncontrol_socket = \"" << socket
                        << "\"\n[[watch]]\nservice = \"dovecot\"\nfile = \"" << log_file << "\"\n";
  auto d = start();
  const std::string stamp = stamp_now("%b %d %H:%M:%S");
  append(stamp +
         " imap-login: Info: Login: user=<alice>, method=PLAIN, rip=203.0.113.8, lip=192.0.2.1, "
         "mpid=20714, session=<QKhNfCBkNsbAAAIC>\n" +
         stamp +
         " imap-login: Info: Disconnected: Aborted login by logging out (auth failed, 3 attempts "
         "in 14 secs): user=<alice>, method=PLAIN, rip=203.0.113.7, lip=192.0.2.1, "
         "session=<IWJ/eSBkmu3AAAIC>\n");
  ASSERT_TRUE(d->wait_for("banned 203.0.113.7")) << d->log();
  EXPECT_THAT(d->log(), Not(HasSubstr("203.0.113.8"))) << "a login counts nothing";
}

}  // namespace
