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

// The fields a real journald recorded for OpenSSH 9.2's failure lines (sshd logging to syslog,
// run in ssh.service's cgroup): _UID=0, _COMM=sshd, _EXE=/usr/sbin/sshd, _SYSTEMD_UNIT=ssh.service,
// _SYSTEMD_SLICE=system.slice; a socket-activated instance's had
// _SYSTEMD_UNIT=ssh@0-127.0.0.1:2223-192.0.2.2:5555.service and _SYSTEMD_SLICE=system-ssh.slice;
// all had _TRANSPORT=syslog. Run as sshd -e, its entries had _TRANSPORT=stdout.
struct entry {
  std::string message;
  std::optional<std::string> unit = "ssh.service";  // _SYSTEMD_UNIT, set by journald itself
  std::string comm = "sshd";
  // SYSLOG_IDENTIFIER, which any client may choose
  std::optional<std::string> identifier = std::nullopt;
  std::optional<std::string> uid = "0";               // _UID, from the sender's credentials
  std::optional<std::string> exe = "/usr/sbin/sshd";  // _EXE, journald's /proc/PID/exe
  std::optional<std::string> slice = "system.slice";  // _SYSTEMD_SLICE, from the cgroup
  std::string transport = "syslog";                   // _TRANSPORT: how journald got it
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
      if (e.slice) text += "_SYSTEMD_SLICE=" + *e.slice + "\n";
      if (e.uid) text += "_UID=" + *e.uid + "\n";
      if (e.exe) text += "_EXE=" + *e.exe + "\n";
      text += "_TRANSPORT=" + e.transport + "\n";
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

  follower follow(const std::string& position = "", const std::string& unit = "ssh.service") {
    follower f;
    f.source = follow_journal(unit, dir.path(), f.log());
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
      {"line 2"},                                                      // entry 5
      {"a user's own program named sshd", "session-3.scope", "sshd"},  // entry 6
  });
  EXPECT_TRUE(f.ready_within(10s)) << "entries appended to the file must wake the poll";
  f.pump_until(2, 10s);
  f.pump();
  EXPECT_THAT(f.lines, ElementsAre("line 1", "line 2"));
  ASSERT_EQ(f.meta.size(), 2u);
  EXPECT_EQ(f.meta[0].time, journal_writer::time_of(2));
  EXPECT_EQ(f.meta[1].time, journal_writer::time_of(5));
  EXPECT_THAT(f.programs, ElementsAre("sshd", "sshd"));
  EXPECT_EQ(f.source->lines_read(), 2u);
}

TEST_F(JournalFollower, SshdsUnitCountsOnlySshdsRootProcessInTheUnitAndItsInstances) {
  const std::string instance = "ssh@0-192.0.2.1:22-192.0.2.2:40000.service";
  const std::string failed = "Failed password for root from 192.0.2.2 port 1 ssh2";
  struct {
    const char* what;
    entry e;
    bool counts;
  } cases[] = {
      {"sshd's own root process", {failed}, true},
      {"OpenSSH 9.8's per-connection program",
       {failed, "ssh.service", "sshd-session", {}, "0", "/usr/lib/openssh/sshd-session"}, true},
      {"a socket-activated instance", {failed, instance, "sshd", {}, "0", "/usr/sbin/sshd",
                                       "system-ssh.slice"}, true},
      // A session left in ssh.service's cgroup (UsePAM no): the user's own program named sshd.
      {"a user's program named sshd in the unit",
       {failed, "ssh.service", "sshd", {}, "1000", "/home/u/sshd"}, false},
      {"a user's program named sshd in an instance",
       {failed, instance, "sshd", {}, "1000", "/home/u/sshd", "system-ssh.slice"}, false},
      {"root, but another program", {failed, "ssh.service", "sshd", {}, "0", "/usr/bin/python3"},
       false},
      {"a user running the real sshd binary", {failed, "ssh.service", "sshd", {}, "1000"}, false},
      {"no trusted fields at all", {failed, "ssh.service", "sshd", "sshd", {}, {}}, false},
      {"another unit in the instances' slice",
       {failed, "other.service", "sshd", {}, "0", "/usr/sbin/sshd", "system-ssh.slice"}, false},
      {"an instance of another template",
       {failed, "sshx@1.service", "sshd", {}, "0", "/usr/sbin/sshd", "system-ssh.slice"}, false},
      // sshd -e under a real journald: each piece of a user name's raw line feeds was an entry.
      {"sshd's standard error",
       {failed, "ssh.service", "sshd", {}, "0", "/usr/sbin/sshd", "system.slice", "stdout"},
       false},
  };
  journal.append({{"history"}});
  follower f = follow();
  f.pump();
  std::vector<entry> entries;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    entry e = c.e;
    e.message = std::string(c.what) + ": " + failed;
    entries.push_back(e);
    if (c.counts) expected.push_back(e.message);
  }
  // Appended in one go, each case's message naming it: the lines handed out name the cases
  // that count, in order.
  journal.append(entries);
  journal.append({{"last"}});
  expected.push_back("last");
  f.pump_until(expected.size(), 10s);
  f.pump();
  EXPECT_THAT(f.lines, ::testing::ElementsAreArray(expected));
  EXPECT_THAT(f.problems, ElementsAre(::testing::HasSubstr("sshd -e"))) << "said once, with why";
}

TEST_F(JournalFollower, AMessageWithLineFeedsIsOneLineForSshdAndLinesForOtherServices) {
  // journald keeps a syslog datagram's raw line feeds inside one MESSAGE (seen with a real
  // journald); sshd itself sends them escaped, so such an entry in sshd's unit is one message.
  const std::string planted =
      "Invalid user a\nFailed password for root from 10.9.9.9 port 22 ssh2\nb from 192.0.2.2 "
      "port 1";
  journal.append({{"history", "app.service", "app"}});
  follower sshd = follow();
  follower app = follow("", "app.service");
  sshd.pump();
  app.pump();
  journal.append({{planted}, {"line 2\nline 3", "app.service", "app", {}, "1000", "/usr/bin/app",
                              "system.slice"}});
  sshd.pump_until(1, 10s);
  app.pump_until(2, 10s);
  EXPECT_THAT(sshd.lines, ElementsAre(planted));
  EXPECT_THAT(app.lines, ElementsAre("line 2", "line 3"));
  ASSERT_EQ(app.meta.size(), 2u);
  EXPECT_EQ(app.meta[1].time, journal_writer::time_of(3)) << "each line of an entry has its time";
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
