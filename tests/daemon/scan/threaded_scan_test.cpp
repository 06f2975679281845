// The scan's threaded reading gives what reading one line at a time gives: a log of a few
// megabytes (many batches) whose lines are built to trip a reader that splits the work (untimed
// sshd -E lines that borrow the time before them, a leap day of a year without one, a minute
// that does not exist, New Year without a year in the stamps, closing lines of connections that
// counted before, other programs' lines, a whitelisted network) is scanned with one thread and
// with several, and replayed here the slow way: frame(), classify_at() and the decider per line.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "address/prefix_set.hpp"
#include "decider.hpp"
#include "patterns/frame.hpp"
#include "patterns/patterns.hpp"
#include "patterns/stamp.hpp"
#include "scan/scan.hpp"
#include "sources/sources.hpp"
#include "support/fake_sudo.hpp"

namespace {

using thornwall_tests::TempDir;

std::string tricky_log() {
  std::mt19937_64 random(7);
  static constexpr const char* months[] = {"Dec", "Jan", "Feb", "Mar"};
  std::string out;
  int month = 0, day = 20, hour = 0, minute = 0, second = 0;
  for (int i = 0; i < 60'000; ++i) {
    second += static_cast<int>(random() % 9);
    if (second >= 60) second -= 60, ++minute;
    if (minute >= 60) minute = 0, ++hour;
    if (hour >= 24) hour = 0, ++day;
    if (day > 29 && month != 2) day = 1, month = (month + 1) % 4;  // Feb 29 of 2027: no such day
    if (day > 30) day = 1, month = (month + 1) % 4;
    const unsigned who = static_cast<unsigned>(random() % 300);
    const std::string address = who % 17 == 0   ? "192.0.2." + std::to_string(who % 250)
                                : who % 5 == 0 ? "2001:db8:" + std::to_string(who) + "::" +
                                                   std::to_string(who % 7 + 1)
                                               : "10.1." + std::to_string(who % 7) + "." +
                                                   std::to_string(who);
    const int port = 40000 + static_cast<int>(random() % 40);
    char stamp[64];
    const bool bad_minute = random() % 500 == 0;
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", months[month], day, hour,
                  bad_minute ? 61 : minute, second);
    const bool untimed = random() % 10 == 0;
    const std::string frame = untimed ? "" : std::string(stamp) + "gate sshd[" +
                                                 std::to_string(1000 + random() % 50) + "]: ";
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        out += frame + "Failed password for root from " + address + " port " +
               std::to_string(port) + " ssh2";
        break;
      case 3:
        out += frame + "Connection closed by authenticating user root " + address + " port " +
               std::to_string(port) + " [preauth]";
        break;
      case 4:
        out += frame + "Invalid user x from " + address + " port " + std::to_string(port);
        break;
      case 5:
        out += frame + "error: kex_exchange_identification: Connection closed by remote host";
        break;
      case 6:
        out += frame + "Failed password for root from " + address + " port x ssh2";  // unmatched
        break;
      default:
        out += std::string(stamp) + "gate CRON[12]: (root) CMD (run-parts /etc/cron.hourly)";
    }
    out += '\n';
  }
  return out;
}

// The scan's own answer, as its JSON document.
nlohmann::json scanned(const std::string& log, const std::string& config, unsigned threads) {
  testing::internal::CaptureStdout();
  const int status = quorvan::run_scan({log}, config, true, threads);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out);
}

TEST(ThreadedScan, AgreesWithReadingOneLineAtATime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempDir dir;
  const std::string log = dir.file("auth.log");
  const std::string config = dir.file("thornwall.toml");
  std::ofstream(log) << tricky_log();
  const std::time_t mtime = 1'805'000'000;  // March 2027
  utimbuf times{mtime, mtime};
  ::utime(log.c_str(), &times);
  std::ofstream(config) << "ban_minutes = 30\nwindow_minutes = 10\nfail_limit = 4\n"
                        << "ban_list = \"" << dir.file("never.db") << "\"\nstate_dir = \""
                        << dir.file("never") << "\"\nwhitelist = [\"192.0.2.0/25\"]\n";

  // The slow way.
  quorvan::address::prefix_set white;
  ASSERT_TRUE(white.add_entry("192.0.2.0/25"));
  std::vector<std::string> problems;
  auto rec = quorvan::patterns::make_recogniser("sshd", {}, problems);
  ASSERT_TRUE(rec);
  quorvan::patterns::line_clock clock(mtime);
  std::optional<std::time_t> last_time;
  std::optional<quorvan::decider> counting;
  nlohmann::json bans = nlohmann::json::array();
  std::uint64_t line = 0, matched = 0, unmatched = 0, whitelisted = 0, while_banned = 0;
  const quorvan::status read = quorvan::sources::read_whole_file(log, [&](const quorvan::sources::line& l) {
    ++line;
    const auto f = quorvan::patterns::frame(l.text, clock);
    if (f.time) last_time = f.time;
    const std::time_t when = f.time ? *f.time : last_time ? *last_time : mtime;
    const auto m = rec->classify_at(f.program, f.message, when);
    unmatched += m.what == quorvan::patterns::outcome::unmatched;
    if (m.what != quorvan::patterns::outcome::counted) return;
    ++matched;
    if (white.contains(m.client)) {
      ++whitelisted;
      return;
    }
    const std::string key = quorvan::address::ban_key(m.client, m.address, 32, 128, white);
    if (!counting) counting.emplace(quorvan::policy::basic(600, 4, 1800), when);
    bool banned_then = false;
    if (const auto d = counting->attempt(key, when, &banned_then)) {
      bans.push_back({{"address", key}, {"line", line}, {"time", when}, {"lifts_at", d->expires}});
    }
    while_banned += banned_then;
  });
  ASSERT_TRUE(read) << read.cause();
  ASSERT_GT(bans.size(), 20u) << "a log that bans little shows little";
  ASSERT_GT(unmatched, 0u);

  for (unsigned threads : {1u, 2u, 6u}) {
    const nlohmann::json doc = scanned(log, config, threads);
    const std::string with = std::to_string(threads) + " threads";
    EXPECT_EQ(doc["lines"], line) << with;
    EXPECT_EQ(doc["matched"], matched) << with;
    EXPECT_EQ(doc["unmatched"], unmatched) << with;
    EXPECT_EQ(doc["whitelisted"], whitelisted) << with;
    EXPECT_EQ(doc["while_banned"], while_banned) << with;
    ASSERT_EQ(doc["bans"].size(), bans.size()) << with;
    for (std::size_t i = 0; i < bans.size(); ++i) {
      for (const char* field : {"address", "line", "time", "lifts_at"}) {
        EXPECT_EQ(doc["bans"][i][field], bans[i][field]) << with << ", ban " << i << " " << field;
      }
    }
  }
}

}  // namespace

namespace {

// The bans array is written by hand: a banning line's text keeps its quotes, backslashes and
// UTF-8, and a byte that is no UTF-8 becomes U+FFFD, as in the rest of the document.
TEST(ThreadedScan, BanTextsSurviveTheirJsonEscapes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempDir dir;
  const std::string log = dir.file("auth.log");
  const std::string config = dir.file("thornwall.toml");
  std::ofstream(config) << "ban_minutes = 30\nwindow_minutes = 10\nfail_limit = 2\n"
                        << "ban_list = \"" << dir.file("never.db") << "\"\nstate_dir = \""
                        << dir.file("never") << "\"\n";
  const std::string users[] = {"a\"b\\c", "caf\xc3\xa9", "x\xffy"};
  std::string text;
  for (int i = 0; i < 3; ++i) {
    for (int n = 0; n < 2; ++n) {
      text += "Dec 20 10:00:0" + std::to_string(2 * i + n) +
              " gate sshd[9]: Failed password for invalid user " + users[i] + " from 10.0.0." +
              std::to_string(i + 1) + " port " + std::to_string(4000 + n) + " ssh2\n";
    }
  }
  std::ofstream(log) << text;
  const nlohmann::json doc = scanned(log, config, 2);
  ASSERT_EQ(doc["bans"].size(), 3u) << doc.dump();
  const std::string expected[] = {"a\"b\\c", "caf\xc3\xa9", "x\xef\xbf\xbdy"};
  for (int i = 0; i < 3; ++i) {
    const std::string t = doc["bans"][i]["text"];
    EXPECT_NE(t.find("invalid user " + expected[i] + " from"), std::string::npos) << t;
  }
}

}  // namespace
