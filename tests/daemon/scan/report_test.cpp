// The scan's report page says what the scan's --json says of the same reading: its summary, its
// bans per address, its failures per pattern. Its other limits are what a scan with those limits
// bans, both where each key counts alone and where some keys lie inside others (a whitelisted
// address inside a counted network). Log text reaches the page escaped, and its tables are cut
// at their stated length while the totals count everything.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scan/report_html.hpp"
#include "scan/scan.hpp"
#include "support/fake_sudo.hpp"

namespace {

using thornwall_tests::TempDir;

// sshd's lines of a few hours: attackers over IPv4 and IPv6, some in one /24, some in the
// whitelisted 192.0.2.0/25, one whose user name is markup, and other programs' lines.
std::string attack_log(unsigned attackers, unsigned lines, unsigned seed = 3) {
  std::mt19937_64 random(seed);
  std::string out;
  int second = 0;
  for (unsigned i = 0; i < lines; ++i) {
    second += static_cast<int>(random() % 7);
    const int minute = second / 60 % 60, hour = second / 3600 % 24;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "Feb 10 %02d:%02d:%02d gate ", hour, minute, second % 60);
    const unsigned who = static_cast<unsigned>(random() % attackers);
    // A skew, so that a few hit hard.
    const unsigned hard = random() % 3 == 0 ? who % 7 : who;
    const std::string address =
        hard % 11 == 0  ? "192.0.2." + std::to_string(hard % 120)
        : hard % 5 == 0 ? "2001:db8:" + std::to_string(hard % 9) + "::" + std::to_string(hard)
                        : "10." + std::to_string(hard / 250 % 250) + "." +
                              std::to_string(hard % 3) + "." + std::to_string(hard % 250);
    const std::string pid = "sshd[" + std::to_string(2000 + random() % 90) + "]: ";
    switch (random() % 6) {
      case 0:
        out += std::string(stamp) + pid + "Failed password for invalid user <b>x&\"'</b> from " +
               address + " port " + std::to_string(30000 + random() % 999) + " ssh2";
        break;
      case 1:
        out += std::string(stamp) + "CRON[7]: (root) CMD (true)";
        break;
      default:
        out += std::string(stamp) + pid + "Failed password for root from " + address + " port " +
               std::to_string(30000 + random() % 999) + " ssh2";
    }
    out += '\n';
  }
  return out;
}

struct scan_result {
  nlohmann::json json;
  std::string html;
};

scan_result scan(const TempDir& dir, const std::string& log, const std::string& settings) {
  const std::string config = dir.file("thornwall.toml");
  std::ofstream(config) << settings << "ban_list = \"" << dir.file("never.db")
                        << "\"\nstate_dir = \"" << dir.file("never") << "\"\n";
  const std::string page = dir.file("report.html");
  std::remove(page.c_str());
  testing::internal::CaptureStdout();
  const int status = quorvan::run_scan({log}, config, true, 0, page);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << out;
  return {nlohmann::json::parse(out), thornwall_tests::read_file(page)};
}

// The text of the element that opens with `<TAG id="ID"`, to its closing tag.
std::string element(const std::string& html, const std::string& tag, const std::string& id) {
  const auto at = html.find("<" + tag + " id=\"" + id + "\"");
  if (at == std::string::npos) return {};
  return html.substr(at, html.find("</" + tag + ">", at) - at);
}

// Each match of pattern in text, its groups.
std::vector<std::vector<std::string>> all(const std::string& text, const std::string& pattern) {
  std::vector<std::vector<std::string>> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    std::vector<std::string> groups;
    for (std::size_t i = 1; i < it->size(); ++i) groups.push_back((*it)[i]);
    out.push_back(groups);
  }
  return out;
}

std::map<std::string, std::uint64_t> figures(const std::string& html) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& g : all(html, R"re(data-figure="(\w+)" data-value="(\d+)")re")) {
    out[g[0]] = std::stoull(g[1]);
  }
  return out;
}

// (limit, window) -> bans, from the table of other limits.
std::map<std::pair<int, int>, std::uint64_t> other_limits(const std::string& html) {
  std::map<std::pair<int, int>, std::uint64_t> out;
  for (const auto& g : all(element(html, "table", "other-limits"),
                           R"re(data-limit="(\d+)" data-window="(\d+)" data-bans="(\d+)")re")) {
    out[{std::stoi(g[0]), std::stoi(g[1])}] = std::stoull(g[2]);
  }
  return out;
}

class ScanReport : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::string write_log(const std::string& text) {
    const std::string log = dir.file("auth.log");
    std::ofstream(log) << text;
    const std::time_t mtime = 1'805'000'000;  // March 2027
    utimbuf times{mtime, mtime};
    ::utime(log.c_str(), &times);
    return log;
  }
  TempDir dir;
};

TEST_F(ScanReport, FiguresAgreeWithTheJsonOfTheSameScan) {
  const std::string log = write_log(attack_log(60, 6000));
  const auto [json, html] =
      scan(dir, log, "fail_limit = 5\nwindow_minutes = 10\nwhitelist = [\"192.0.2.0/25\"]\n");
  ASSERT_FALSE(html.empty());

  const auto f = figures(html);
  for (const char* name :
       {"lines", "matched", "addresses", "whitelisted", "while_banned", "unmatched"}) {
    EXPECT_EQ(f.at(name), json[name].get<std::uint64_t>()) << name;
  }
  EXPECT_EQ(f.at("bans"), json["bans"].size());
  EXPECT_EQ(f.at("files"), 1u);
  ASSERT_GT(json["bans"].size(), 10u);
  ASSERT_GT(json["whitelisted"].get<std::uint64_t>(), 0u);

  // Every attacker (there are fewer than the table holds): its failures and its bans.
  std::map<std::string, std::uint64_t> bans_of;
  for (const auto& b : json["bans"]) ++bans_of[b["address"].get<std::string>()];
  const auto rows = all(element(html, "table", "attackers"),
                        R"re(data-key="([^"]*)" data-failures="(\d+)" data-bans="(\d+)")re");
  EXPECT_EQ(rows.size(), json["addresses"].get<std::size_t>());
  std::uint64_t failures = 0, banned = 0;
  for (const auto& r : rows) {
    failures += std::stoull(r[1]);
    EXPECT_EQ(std::stoull(r[2]), bans_of[r[0]]) << r[0];
    banned += std::stoull(r[2]);
  }
  EXPECT_EQ(banned, json["bans"].size());
  EXPECT_EQ(failures,
            json["matched"].get<std::uint64_t>() - json["whitelisted"].get<std::uint64_t>());

  // Failure lines per pattern, whitelisted ones in them as --json counts them.
  std::map<std::string, std::uint64_t> per_pattern;
  for (const auto& r : all(element(html, "table", "patterns"),
                           R"re(data-pattern="([^"]*)" data-lines="(\d+)")re")) {
    per_pattern[r[0]] += std::stoull(r[1]);
  }
  std::map<std::string, std::uint64_t> expected;
  for (const auto& [name, count] : json["patterns"].items()) expected[name] = count;
  EXPECT_EQ(per_pattern, expected);

  const auto white = all(html, R"re(id="whitelist" data-lines="(\d+)")re");
  ASSERT_EQ(white.size(), 1u);
  EXPECT_EQ(std::stoull(white[0][0]), json["whitelisted"].get<std::uint64_t>());

  // The scan's own limits are among the others: the same bans.
  EXPECT_EQ(other_limits(html).at({5, 10}), json["bans"].size());
  EXPECT_NE(element(html, "svg", "timeline"), "");
}

// Each other limit against a scan made with it: where every key counts alone, and where the
// whitelist makes addresses alone inside counted /24s (keys inside others).
TEST_F(ScanReport, OtherLimitsBanWhatAScanWithThemBans) {
  const std::string log = write_log(attack_log(40, 5000));
  const struct {
    const char* name;
    std::string settings;
  } cases[] = {
      {"keys alone", "whitelist = [\"192.0.2.0/25\"]\n"},
      {"keys inside others", "ipv4_prefix = 24\nwhitelist = [\"10.0.1.7\"]\n"},
      {"grown bans", "ban_minutes = 5\nban_growth = 3\n"},
  };
  for (const auto& c : cases) {
    const auto [json, html] = scan(dir, log, "fail_limit = 4\nwindow_minutes = 20\n" + c.settings);
    const auto others = other_limits(html);
    ASSERT_EQ(others.size(), 6u) << c.name;
    for (const auto& [limits, bans] : others) {
      const auto alone = scan(dir, log,
                              "fail_limit = " + std::to_string(limits.first) +
                                  "\nwindow_minutes = " + std::to_string(limits.second) + "\n" +
                                  c.settings);
      EXPECT_EQ(bans, alone.json["bans"].size())
          << c.name << ": " << limits.first << " in " << limits.second << " minutes";
    }
  }
}

TEST_F(ScanReport, LogTextIsEscapedAndTablesAreCutWithTotalsWhole) {
  // Three hundred attackers; the markup of the user names must reach the page as text.
  const std::string log = write_log(attack_log(300, 20000, 5));
  const auto [json, html] = scan(dir, log, "fail_limit = 3\n");
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;x&amp;&quot;&#39;&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);  // nothing to fetch

  const auto rows = all(element(html, "table", "attackers"), R"re(<tr data-key=)re");
  EXPECT_EQ(rows.size(), quorvan::scan::attackers_shown);
  EXPECT_GT(json["addresses"].get<std::size_t>(), quorvan::scan::attackers_shown);
  EXPECT_EQ(figures(html).at("addresses"), json["addresses"].get<std::uint64_t>());
  EXPECT_EQ(figures(html).at("bans"), json["bans"].size());
}

TEST_F(ScanReport, AScanWithoutFailuresStillHasItsPage) {
  const std::string log = write_log("Feb 10 10:00:00 gate CRON[7]: (root) CMD (true)\n");
  const auto [json, html] = scan(dir, log, "");
  const auto f = figures(html);
  EXPECT_EQ(f.at("lines"), 1u);
  EXPECT_EQ(f.at("matched"), 0u);
  EXPECT_EQ(f.at("bans"), 0u);
  EXPECT_NE(html.find("No failure was counted"), std::string::npos);
  EXPECT_NE(html.find("</html>"), std::string::npos);
}

TEST(HtmlEscaped, LeavesNoMarkupAndNoControlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain 10.0.0.1", "plain 10.0.0.1"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a=\"b\"&c", "a=&quot;b&quot;&amp;c"},
      {std::string("nul\0bell\a\x7f", 10), "nul?bell??"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvan::scan::html_escaped(c.in), c.out) << c.in;
}

}  // namespace
