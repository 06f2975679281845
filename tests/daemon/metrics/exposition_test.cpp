/*
 * Checks the Prometheus text that render makes of a registry. One helper fills a registry with a
 * counter family, a gauge and a histogram; the tests then look for exact lines in the text, or
 * hand it to promtool to judge. A computed figure is tried as well, to show that render takes
 * whatever the registry holds when it is called.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvan::metrics {
namespace {

using figures::kind;

// A registry holding one of each kind, with labels that need escaping.
void fill(figures::registry& r) {
  r.counter_of("thornwall_failures_total", "Failed attempts",
               {{"watch", "sshd"}, {"pattern", "failed-password"}}).add(3);
  // The second label set holds double quotes and ends in a backslash; each must come out with a
  // backslash before it, or the label's closing quote would be misread.
  r.counter_of("thornwall_failures_total", "Failed attempts",
               {{"watch", "odd \"name\"\\"}, {"pattern", "p"}}).add(1);
  r.gauge_of("thornwall_share_connected", "1 while connected").set(1);
  auto& h = r.histogram_of("thornwall_ban_latency_seconds", "Latency", {0.01, 0.1});
  // One value below each bound: the buckets read 1, then 2, and +Inf repeats the count of 2.
  h.observe(0.005);
  h.observe(0.05);
}

TEST(Exposition, EveryFigureIsASampleOfItsFamilyWithItsLabelsAndAHistogramHasItsBuckets) {
  figures::registry r;
  fill(r);
  const std::string text = render(r);
  // Whole lines end in a newline, so that a 2 cannot match the start of a 25. The sum has none,
  // because adding 0.005 and 0.05 in binary may leave further digits after 0.055.
  for (const char* line : {
           "# TYPE thornwall_ban_latency_seconds histogram\n",
           "thornwall_ban_latency_seconds_count 2\n",
           "thornwall_ban_latency_seconds_sum 0.055",
           "thornwall_ban_latency_seconds_bucket{le=\"0.01\"} 1\n",
           "thornwall_ban_latency_seconds_bucket{le=\"0.1\"} 2\n",
           "thornwall_ban_latency_seconds_bucket{le=\"+Inf\"} 2\n",
           "# TYPE thornwall_failures_total counter\n",
           "thornwall_failures_total{watch=\"sshd\",pattern=\"failed-password\"} 3\n",
           "thornwall_failures_total{watch=\"odd \\\"name\\\"\\\\\",pattern=\"p\"} 1\n",
           "# HELP thornwall_share_connected 1 while connected\n",
           "# TYPE thornwall_share_connected gauge\n",
           "thornwall_share_connected 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // One family per name: its TYPE is said once.
  EXPECT_EQ(text.find("# TYPE thornwall_failures_total"),
            text.rfind("# TYPE thornwall_failures_total"));
}

TEST(Exposition, AComputedFigureRegisteredLaterIsServedWithNoChangeHere) {
  figures::registry r;
  EXPECT_EQ(render(r), "");
  double queued = 4;
  // The result has to be held: if it were dropped, the registration would end before render is
  // called.
  const auto kept = r.computed("thornwall_firewall_queue", "Changes waiting", kind::gauge, {},
                               [&] { return queued; });
  EXPECT_NE(render(r).find("thornwall_firewall_queue 4\n"), std::string::npos);
}

// promtool's own judgement of the text, where Debian's prometheus package is installed.
TEST(Exposition, PromtoolFindsNothingToSayOfTheText) {
  if (::access(PROMTOOL, X_OK) != 0) GTEST_SKIP() << PROMTOOL << " is not installed";
  figures::registry r;
  fill(r);
  // An array and not a pointer to a literal, as mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/thornwall-exposition.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = render(r);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // The shell feeds the file to promtool and joins its error output to the pipe, so that whatever
  // it says is caught.
  const std::string command = std::string(PROMTOOL) + " check metrics < " + path + " 2>&1";
  FILE* out = ::popen(command.c_str(), "re");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
  // pclose waits for the command and returns its wait status, from which the exit code is taken
  // below. Silence is demanded besides a zero code, so that mere advice fails the test too.
  const int status = ::pclose(out);
  ::unlink(path);
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_EQ(said, "") << text;
}

}  // namespace
}  // namespace quorvan::metrics
