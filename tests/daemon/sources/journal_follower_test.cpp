// The journal follower against real journal files, written from export format by
// systemd-journal-remote into a directory of the test's own: no running journald is needed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sources/follower.hpp"
#include "support/fake_sudo.hpp"

namespace thornwall_tests {
namespace {

using namespace std::chrono_literals;
using quorvan::sources::follow_journal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* journal_remote = "/lib/systemd/systemd-journal-remote";

struct entry {
  std::string message;
  std::optional<std::string> unit = "ssh.service";  // _SYSTEMD_UNIT, set by journald itself
  std::string comm = "sshd";
  // SYSLOG_IDENTIFIER, which any client may choose
  std::optional<std::string> identifier = std::nullopt;
};

// Appends entries to DIR/remote.journal, creating it the first time. Each entry gets a later
// time than the one before, one second apart from 1700000000.
class journal_writer {
 public:
  explicit journal_writer(std::string directory) : directory_(std::move(directory)) {}

  void append(const std::vector<entry>& entries) {
    std::string command = std::string(journal_remote) + " -o " + directory_ +
                          "/remote.journal - >/dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "we");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    for (const entry& e : entries) {
      ++count_;
      text += "__REALTIME_TIMESTAMP=" + std::to_string(time_of(count_) * 1000000) + "\n";
      text += "__MONOTONIC_TIMESTAMP=" + std::to_string(count_ * 1000000) + "\n";
      text += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
      if (e.unit) text += "_SYSTEMD_UNIT=" + *e.unit + "\n";
      text += "_COMM=" + e.comm + "\n";
      if (e.identifier) text += "SYSLOG_IDENTIFIER=" + *e.identifier + "\n";
      text += field("MESSAGE", e.message) + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), pipe);
    ASSERT_EQ(::pclose(pipe), 0) << "systemd-journal-remote failed";
  }

  static std::time_t time_of(std::uint64_t number) {
    return static_cast<std::time_t>(1700000000 + number);
  }

 private:
  // Export format: KEY=value, or for a value with a line feed KEY, its length as 64 bits little
  // endian, and the bytes.
  static std::string field(const std::string& key, const std::string& value) {
    if (value.find('\n') == std::string::npos) return key + "=" + value + "\n";
    std::string out = key + "\n";
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    return out + value + "\n";
  }

  std::string directory_;
  std::uint64_t count_ = 0;
};

class JournalFollower : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(journal_remote, X_OK) != 0) {
      GTEST_SKIP() << journal_remote << " is missing (package systemd-journal-remote)";
    }
  }

  follower follow(const std::string& position = "") {
    follower f;
    f.source = follow_journal("ssh.service", dir.path(), f.log());
    f.source->resume(position);
    return f;
  }

  TempDir dir;
  journal_writer journal{dir.path()};
};

TEST_F(JournalFollower, HandsOutNewEntriesOfTheUnitOnly) {
  journal.append({{"history"}});
  follower f = follow();
  f.pump();
  EXPECT_THAT(f.lines, IsEmpty()) << "entries from before the first start are history";
  EXPECT_EQ(f.source->problem(), "");
  EXPECT_EQ(f.source->name(), "journal ssh.service in " + dir.path());

  journal.append({
      {"line 1"},                                                      // entry 2
      {"another unit", "cron.service", "cron"},                       // entry 3
      {"forged by logger -t sshd", std::nullopt, "logger", "sshd"},  // entry 4
      {"line 2\nline 3"},                                              // entry 5
      {"a user's own program named sshd", "session-3.scope", "sshd"},  // entry 6
  });
  EXPECT_TRUE(f.ready_within(10s)) << "entries appended to the file must wake the poll";
  f.pump_until(3, 10s);
  f.pump();
  EXPECT_THAT(f.lines, ElementsAre("line 1", "line 2", "line 3"));
  ASSERT_EQ(f.meta.size(), 3u);
  EXPECT_EQ(f.meta[0].time, journal_writer::time_of(2));
  EXPECT_EQ(f.meta[2].time, journal_writer::time_of(5)) << "each line of an entry has its time";
  EXPECT_THAT(f.programs, ElementsAre("sshd", "sshd", "sshd"));
  EXPECT_EQ(f.source->lines_read(), 3u);
}

TEST_F(JournalFollower, ResumesFromItsCursorWithoutLosingOrRepeatingAnEntry) {
  journal.append({{"history"}});
  follower first = follow();
  first.pump();
  journal.append({{"line 1"}, {"line 2"}});
  first.pump_until(2, 10s);
  ASSERT_THAT(first.lines, ElementsAre("line 1", "line 2"));
  std::string kept = first.source->position();
  EXPECT_THAT(kept, ::testing::StartsWith("s="));
  first.source.reset();

  journal.append({{"line 3"}, {"another unit", "cron.service", "cron"}, {"line 4"}});
  follower second = follow(kept);
  second.pump_until(2, 10s);
  second.pump();
  EXPECT_THAT(second.lines, ElementsAre("line 3", "line 4"));
  kept = second.source->position();
  second.source.reset();

  follower unchanged = follow(kept);
  unchanged.pump();
  EXPECT_THAT(unchanged.lines, IsEmpty()) << "resumed at the last entry read, nothing is new";
  journal.append({{"line 5"}});
  unchanged.pump_until(1, 10s);
  unchanged.pump();
  EXPECT_THAT(unchanged.lines, ElementsAre("line 5"));
}

TEST_F(JournalFollower, KeepsReadingAcrossARotationOfTheJournalFiles) {
  journal.append({{"history"}});
  follower f = follow();
  f.pump();
  journal.append({{"line 1"}});
  f.pump_until(1, 10s);
  // As journald archives a file: the old one under a new name, the next entries in a new one.
  std::filesystem::rename(dir.file("remote.journal"),
                          dir.file("remote@0123456789abcdef0123456789abcdef-1-1.journal"));
  journal.append({{"line 2"}, {"line 3"}});
  f.pump_until(3, 10s);
  f.pump();
  EXPECT_THAT(f.lines, ElementsAre("line 1", "line 2", "line 3"));
  EXPECT_EQ(f.source->problem(), "");
}

TEST_F(JournalFollower, AJournalThatIsNotThereYetIsRetriedAndThenReadFromItsStart) {
  std::string later = dir.file("later");
  follower f;
  f.source = follow_journal("ssh.service", later, f.log());
  f.source->resume("");
  f.pump();
  EXPECT_NE(f.source->problem(), "");
  ASSERT_EQ(f.problems.size(), 1u);
  EXPECT_THAT(f.problems[0], ::testing::StartsWith("journal ssh.service in " + later + ": "));
  EXPECT_LT(f.source->retry_after(), std::chrono::milliseconds::max());

  std::filesystem::create_directory(later);
  journal_writer late(later);
  late.append({{"line 1"}, {"line 2"}});
  f.pump();  // the daemon's retry
  EXPECT_EQ(f.source->problem(), "");
  EXPECT_THAT(f.lines, ElementsAre("line 1", "line 2"));
}

}  // namespace
}  // namespace thornwall_tests
