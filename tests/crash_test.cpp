// A process that bans in a loop over a large ban list is killed with SIGKILL at random moments,
// many times over. Whatever the moment, the file must be whole, must still hold every ban it held
// before, must hold every ban the engine had reported as done, and no temporary files may pile up.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ban_file.hpp"
#include "support/ban_list_checks.hpp"
#include "support/fake_sudo.hpp"
#include "support/test_access.hpp"

namespace {

using quorvan::thornwall;
using thornwall_tests::ban_line_address;
using thornwall_tests::ban_list_lines;
using thornwall_tests::FakeSudo;
using thornwall_tests::file_exists;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

constexpr int list_size = 20000;
constexpr int max_kills = 60;
// Bounds the whole test on a slow machine or under a sanitizer; the count above is the aim.
constexpr auto time_budget = std::chrono::seconds(45);
constexpr int min_kills = 10;
// The kill lands this long after the child's engine is up: several ban cycles (each a firewall
// command and a rewrite of about 400 KB with fsync), so that moments inside a write are hit.
constexpr int max_delay_ms = 80;

std::string address(int round, unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "fd00:%x::%x", static_cast<unsigned>(round), n);
  return text;
}

// The child: an engine over the list, banning new addresses until it is killed. Each ban that
// came back true is reported on report_fd, after the call returned.
[[noreturn]] void ban_until_killed(const std::string& db, int ready_fd, int report_fd, int round) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(60);  // in case the parent never gets to kill it
  thornwall engine(1000, 30, 3, db);
  const char ready = 'r';
  if (::write(ready_fd, &ready, 1) != 1) ::_exit(3);
  for (unsigned n = 0;; ++n) {
    const std::string a = address(round, n);
    if (engine.ban(a)) {
      const std::string line = a + "\n";
      if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    }
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Crash, KilledWhileBanningLeavesAWholeFileThatLosesNothing) {
  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  {
    std::string content;
    const auto now = static_cast<long long>(std::time(nullptr));
    for (int i = 0; i < list_size; ++i) {
      content += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                 std::to_string(i & 255) + "-" + std::to_string(now - i) + "\n";
    }
    write_file(db, content);
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, max_delay_ms);

  const auto start = std::chrono::steady_clock::now();
  int kills = 0, kills_during_a_write = 0;
  std::size_t bans_reported = 0;
  for (int round = 0; round < max_kills; ++round) {
    if (round >= min_kills && std::chrono::steady_clock::now() - start > time_budget) break;
    SCOPED_TRACE("kill " + std::to_string(round));
    const std::string before = read_file(db);

    int ready[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      ban_until_killed(db, ready[1], report[1], round);
    }
    ::close(ready[1]);
    ::close(report[1]);

    pollfd up{ready[0], POLLIN, 0};
    const bool started = ::poll(&up, 1, 30000) == 1;
    char byte;
    const bool signalled = started && ::read(ready[0], &byte, 1) == 1;
    if (signalled) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string reported = read_all(report[0]);
    ::close(ready[0]);
    ::close(report[0]);
    ASSERT_TRUE(signalled) << "the child's engine never came up";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own, status " << status;
    ++kills;

    const std::string after = read_file(db);
    std::string broken;
    const auto lines = ban_list_lines(after, &broken);
    ASSERT_EQ(broken, "") << "a line of the file is not whole";
    ASSERT_EQ(after.compare(0, before.size(), before), 0)
        << "the file lost bans it held before the kill (" << before.size() << " bytes before, "
        << after.size() << " after)";

    std::set<std::string> in_file;
    for (const auto& line : lines) in_file.insert(ban_line_address(line));
    std::size_t start_of_line = 0;
    while (start_of_line < reported.size()) {
      const auto end = reported.find('\n', start_of_line);
      if (end == std::string::npos) break;  // cut by the kill before the ban was fully reported
      const std::string a = reported.substr(start_of_line, end - start_of_line);
      EXPECT_TRUE(in_file.count(a)) << "ban of " << a << " returned true but is not in the file";
      ++bans_reported;
      start_of_line = end + 1;
    }

    const auto names = entries(dir.path());
    const bool temporary_left = file_exists(db + ".tmp");
    kills_during_a_write += temporary_left;
    EXPECT_EQ(names.size(), 1u + temporary_left) << "files beside the list: " << ::testing::PrintToString(names);
    if (HasFailure()) break;
  }
  RecordProperty("kills", kills);
  RecordProperty("kills_during_a_write", kills_during_a_write);
  RecordProperty("bans_reported", static_cast<int>(bans_reported));
  std::printf("%d kills, %d of them during a write of the list, %zu bans reported done\n", kills,
              kills_during_a_write, bans_reported);
  EXPECT_GE(kills, min_kills);
  EXPECT_GT(bans_reported, 0u) << "no ban completed between start and kill: the moments were too early";

  // The next run starts from what the last kill left, and its first write clears the leftover.
  const std::string before = read_file(db);
  {
    thornwall engine(1000, 30, 3, db);
    EXPECT_EQ(quorvan::thornwall_test_access::bans(engine).size(),
              static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')));
    EXPECT_TRUE(engine.ban("192.0.2.1"));
  }
  const std::string after = read_file(db);
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_EQ(after.substr(before.size()).rfind("192.0.2.1-", 0), 0u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"thornwall.db"});
}

}  // namespace
