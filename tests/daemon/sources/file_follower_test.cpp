// The file follower against real files: appends, partial lines, each way of rotating, restarts in
// the middle of it all, files and directories that come later. Lines are numbered, and each test
// checks the exact sequence handed out: none missed, none twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sources/follower.hpp"
#include "support/fake_sudo.hpp"

namespace thornwall_tests {
namespace {

using namespace std::chrono_literals;
using quorvan::sources::follow_file;
using quorvan::sources::line_ends;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A log writer such as rsyslog or sshd: an O_APPEND descriptor that stays on its inode until the
// writer is told to reopen.
class writer {
 public:
  explicit writer(std::string path) : path_(std::move(path)) { reopen(); }
  ~writer() { ::close(fd_); }
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
  }
  void write(const std::string& text) {
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("short write to " + path_);
    }
  }
  void lines(int from, int to) {
    for (int i = from; i <= to; ++i) write("line " + std::to_string(i) + "\n");
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

follower follow(const std::string& path, const std::string& position = "",
                line_ends ends = line_ends::lf) {
  follower f;
  f.source = follow_file(path, ends, f.log());
  f.source->resume(position);
  return f;
}

TEST(FileFollower, StartsAtTheEndThenReadsEachAppendWhenTheDescriptorWakes) {
  TempDir dir;
  writer log(dir.file("auth.log"));
  log.write("history 1\nhistory 2\n");
  follower f = follow(dir.file("auth.log"));
  f.pump();
  EXPECT_THAT(f.lines, IsEmpty()) << "lines from before the first start are history";

  log.lines(1, 2);
  EXPECT_TRUE(f.ready_within(5s)) << "an append must wake the poll";
  f.pump();
  EXPECT_THAT(f.take(), ElementsAreArray(numbered(1, 2)));

  log.write("sshd -E line\r\n");
  EXPECT_TRUE(f.ready_within(5s));
  f.pump();
  EXPECT_THAT(f.take(), ElementsAre("sshd -E line\r")) << "the carriage return is the caller's";
  EXPECT_EQ(f.source->lines_read(), 3u);
  EXPECT_EQ(f.source->problem(), "");
  EXPECT_EQ(f.source->name(), "file " + dir.file("auth.log"));
}

TEST(FileFollower, FirstStartInsideAnUnfinishedLineHandsItOutWhenItIsFinished) {
  TempDir dir;
  writer log(dir.file("auth.log"));
  log.write("history\nline 1 begun");
  follower f = follow(dir.file("auth.log"));
  f.pump();
  log.write(" and ended\n");
  f.pump();
  EXPECT_THAT(f.lines, ElementsAre("line 1 begun and ended"));
}

TEST(FileFollower, HoldsAPartialLineAndAResumedFollowerFinishesIt) {
  TempDir dir;
  writer log(dir.file("auth.log"));
  follower f = follow(dir.file("auth.log"));
  f.pump();
  log.write("line 1\nline 2 be");
  f.pump();
  EXPECT_THAT(f.take(), ElementsAre("line 1")) << "the unfinished line is held";
  std::string kept = f.source->position();
  f.source.reset();  // the daemon stops while the line is unfinished

  log.write("gun\nline 3\n");
  follower again = follow(dir.file("auth.log"), kept);
  again.pump();
  EXPECT_THAT(again.lines, ElementsAre("line 2 begun", "line 3"))
      << "the position must not point into the held line";
}

TEST(FileFollower, InSshdsOwnLogAUserNamesLineFeedsEndNoLineEvenRightAfterARestart) {
  // sshd -E ends each message in "\r\n" and writes a user name's line feeds raw; its watch asks
  // for that form, which holds from the first byte read, after a restart too.
  const std::string planted =
      "Failed password for invalid user x\nFailed password for root from 10.9.9.9 port 22 "
      "ssh2\ny from 192.0.2.2 port 4 ssh2";
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "running");
    TempDir dir;
    writer log(dir.file("sshd.log"));
    log.write("Server listening on 0.0.0.0 port 22.\r\n");
    follower f = follow(dir.file("sshd.log"), "", line_ends::crlf);
    f.pump();
    std::string kept = f.source->position();
    if (restarted) f.source.reset();
    log.write(planted + "\r\n");
    if (restarted) f = follow(dir.file("sshd.log"), kept, line_ends::crlf);
    f.pump();
    EXPECT_THAT(f.lines, ElementsAre(planted + "\r"));
  }
}

TEST(FileFollower, OneLineEndingInCrLfLeavesEveryLaterLineFeedALineEnd) {
  // Any program that writes into a syslog file may end one line in "\r\n" (a user name written
  // raw is enough). The file stays in its watch's form: the lines after it are lines of their
  // own, while running and after a restart from right behind it.
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "running");
    TempDir dir;
    writer log(dir.file("auth.log"));
    follower f = follow(dir.file("auth.log"));
    f.pump();
    log.write("line 1\r\n");
    f.pump();
    EXPECT_THAT(f.take(), ElementsAre("line 1\r"));
    std::string kept = f.source->position();
    if (restarted) f.source.reset();
    log.lines(2, 3);
    if (restarted) f = follow(dir.file("auth.log"), kept);
    f.pump();
    log.lines(4, 4);
    f.pump();
    EXPECT_THAT(f.lines, ElementsAreArray(numbered(2, 4)));
  }
}

// One way of rotating, done while the follower runs (pumped between the steps, as a daemon woken
// by each event would be) or while it is stopped (step does nothing then).
struct rotation {
  const char* name;
  // Rotates path with the writer still on the old file; the writer writes line 4 to the old file
  // afterwards where that file can still be reached.
  std::function<void(const TempDir&, writer&, const std::function<void()>& step)> rotate;
  bool reopens;  // the writer must reopen the path to reach the new file
};

const rotation rotations[] = {
    {"rename and create",
     [](const TempDir& dir, writer& log, const std::function<void()>& step) {
       std::filesystem::rename(dir.file("auth.log"), dir.file("auth.log.1"));
       step();
       write_file(dir.file("auth.log"), "");  // logrotate's "create", before the writer reopens
       step();
       log.lines(4, 4);  // still reaches the old file
     },
     true},
    {"copy and truncate",
     [](const TempDir& dir, writer& log, const std::function<void()>& step) {
       std::filesystem::copy_file(dir.file("auth.log"), dir.file("auth.log.1"));
       step();
       ::truncate(dir.file("auth.log").c_str(), 0);
       step();
       log.lines(4, 4);  // O_APPEND: lands at the start of the emptied file
     },
     false},
    {"delete and re-create",
     [](const TempDir& dir, writer& log, const std::function<void()>& step) {
       std::filesystem::remove(dir.file("auth.log"));
       step();
       log.lines(4, 4);  // into the deleted file, which the follower still holds
     },
     true},
};

TEST(FileFollower, FollowsEachRotationWithoutLosingOrRepeatingALine) {
  for (const rotation& r : rotations) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    writer log(dir.file("auth.log"));
    follower f = follow(dir.file("auth.log"));
    f.pump();
    log.lines(1, 3);
    f.pump();
    r.rotate(dir, log, [&] { f.pump(); });
    f.pump();
    EXPECT_THAT(f.lines, ElementsAreArray(numbered(1, 4)))
        << "what still reaches the old file is read at once";
    if (r.reopens) log.reopen();
    log.lines(5, 6);
    EXPECT_TRUE(f.ready_within(5s));
    f.pump();
    log.lines(7, 7);
    f.pump();
    EXPECT_THAT(f.lines, ElementsAreArray(numbered(1, 7)));
    EXPECT_EQ(f.source->problem(), "");
  }
}

TEST(FileFollower, TheUnfinishedLastLineOfARotatedFileIsHandedOutAtTheSwitch) {
  TempDir dir;
  writer log(dir.file("auth.log"));
  follower f = follow(dir.file("auth.log"));
  f.pump();
  log.write("line 1\nline 2 cut off by a crash");
  f.pump();
  std::filesystem::rename(dir.file("auth.log"), dir.file("auth.log.1"));
  write_file(dir.file("auth.log"), "line 3\n");
  f.pump();
  EXPECT_THAT(f.lines, ElementsAre("line 1", "line 2 cut off by a crash", "line 3"));
}

// Replaces name in dir by name.gz, as logrotate's compress does.
void gzip_file(const TempDir& dir, const std::string& name) {
  std::ifstream in(dir.file(name), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gzFile out = gzopen(dir.file(name + ".gz").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
  std::filesystem::remove(dir.file(name));
}

TEST(FileFollower, ResumesAfterRotationsWhileItWasStoppedWithEveryLineStillOnDiskOnce) {
  // The follower read lines 1 and 2 and stopped; then each sequence ran, its lines numbered from
  // 3. What it must hand out after the restart: every line still in the file or its copies,
  // once, in order.
  using step = std::function<void(const TempDir&, writer&, int&)>;
  auto line = [](const TempDir&, writer& log, int& next) { log.lines(next, next), ++next; };
  auto rename = [](std::string from, std::string to) {
    return step([from, to](const TempDir& dir, writer&, int&) {
      std::filesystem::rename(dir.file(from), dir.file(to));
    });
  };
  step create = [](const TempDir& dir, writer&, int&) { write_file(dir.file("auth.log"), ""); };
  step reopen = [](const TempDir&, writer& log, int&) { log.reopen(); };
  step copy = [](const TempDir& dir, writer&, int&) {
    std::filesystem::copy_file(dir.file("auth.log"), dir.file("auth.log.1"),
                               std::filesystem::copy_options::overwrite_existing);
  };
  step truncate = [](const TempDir& dir, writer&, int&) {
    ASSERT_EQ(::truncate(dir.file("auth.log").c_str(), 0), 0);
  };
  step remove = [](const TempDir& dir, writer&, int&) {
    std::filesystem::remove(dir.file("auth.log"));
  };
  auto gzip = [](std::string name) {
    return step([name](const TempDir& dir, writer&, int&) { gzip_file(dir, name); });
  };
  struct sequence {
    const char* name;
    std::vector<step> steps;
    std::vector<std::string> lines;
  };
  const sequence sequences[] = {
      {"nothing rotated", {line}, numbered(3, 3)},
      {"copytruncate", {line, copy, truncate, line}, numbered(3, 4)},
      {"copytruncate twice", {line, copy, truncate, line, rename("auth.log.1", "auth.log.2"), copy,
                              truncate, line},
       numbered(3, 5)},
      // The writer reaches the renamed file until it reopens.
      {"one rename", {line, rename("auth.log", "auth.log.1"), create, line, reopen, line},
       numbered(3, 5)},
      {"two renames",
       {line, rename("auth.log", "auth.log.1"), create, reopen, line,
        rename("auth.log.1", "auth.log.2"), rename("auth.log", "auth.log.1"), create, reopen,
        line},
       numbered(3, 5)},
      {"rename and gzip",
       {line, rename("auth.log", "auth.log.1"), gzip("auth.log.1"), create, reopen, line},
       numbered(3, 4)},
      // Debian's logrotate: compress with delaycompress, the older copy is gzipped.
      {"two renames, the older gzipped",
       {line, rename("auth.log", "auth.log.1"), create, reopen, line,
        rename("auth.log.1", "auth.log.2"), gzip("auth.log.2"), rename("auth.log", "auth.log.1"),
        create, reopen, line},
       numbered(3, 5)},
      {"dated copies",
       {line, rename("auth.log", "auth.log-20261201"), create, reopen, line,
        rename("auth.log", "auth.log-20261208"), create, reopen, line},
       numbered(3, 5)},
      // Gone from disk: line 3 with the truncation, line 4 with the deleted file.
      {"truncated, no copy", {line, truncate, line}, numbered(4, 4)},
      {"deleted and re-created", {line, remove, line, reopen, line}, numbered(5, 5)},
  };
  for (const sequence& q : sequences) {
    SCOPED_TRACE(q.name);
    TempDir dir;
    writer log(dir.file("auth.log"));
    // Copies of an older rotation lie beside the file and must not be read.
    write_file(dir.file("auth.log.3"), "old 1\nold 2\n");
    write_file(dir.file("auth.log.4.gz"), "");
    follower f = follow(dir.file("auth.log"));
    f.pump();
    log.lines(1, 2);
    f.pump();
    ASSERT_THAT(f.lines, ElementsAreArray(numbered(1, 2)));
    std::string kept = f.source->position();
    f.source.reset();

    int next = 3;
    for (const step& s : q.steps) s(dir, log, next);

    follower again = follow(dir.file("auth.log"), kept);
    again.pump();
    EXPECT_THAT(again.take(), ElementsAreArray(q.lines));
    log.lines(next, next);
    again.pump_until(1, 5s);
    EXPECT_THAT(again.take(), ElementsAreArray(numbered(next, next))) << "then the file itself";
    EXPECT_EQ(again.source->problem(), "");
    kept = again.source->position();
    again.source.reset();

    follower third = follow(dir.file("auth.log"), kept);
    third.pump();
    EXPECT_THAT(third.lines, IsEmpty()) << "a restart after it reads nothing twice";
  }
}

TEST(FileFollower, ARestartInTheMiddleOfACatchUpGoesOnFromThere) {
  // Positions taken while a rotated copy is read point into that copy, gzip or not.
  for (bool gzipped : {false, true}) {
    SCOPED_TRACE(gzipped ? "gzip" : "plain");
    TempDir dir;
    writer log(dir.file("auth.log"));
    follower f = follow(dir.file("auth.log"));
    f.pump();
    log.lines(1, 1);
    f.pump();
    std::string kept = f.source->position();
    f.source.reset();

    log.lines(2, 4);
    std::filesystem::rename(dir.file("auth.log"), dir.file("auth.log.1"));
    if (gzipped) gzip_file(dir, "auth.log.1");
    write_file(dir.file("auth.log"), "line 5\n");

    std::string middle;
    follower again = follow(dir.file("auth.log"), kept);
    again.source->pump([&](const quorvan::sources::line& l) {
      again.lines.emplace_back(l.text);
      if (again.lines.size() == 2) middle = again.source->position();
    });
    EXPECT_THAT(again.lines, ElementsAreArray(numbered(2, 5)));
    again.source.reset();

    follower third = follow(dir.file("auth.log"), middle);
    third.pump();
    EXPECT_THAT(third.lines, ElementsAreArray(numbered(4, 5)));
  }
}

TEST(FileFollower, KeptPositionsThatNoLongerFit) {
  struct kept_case {
    const char* name;
    std::function<std::string(const struct stat&)> position;
    std::vector<std::string> lines;  // the file holds lines 1 to 3; then line 4 is appended
  };
  const kept_case cases[] = {
      // Without the fingerprint (an older form) device and inode alone decide.
      {"offset after line 1, no fingerprint",
       [](const struct stat& st) {
         return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " 7";
       },
       numbered(2, 4)},
      // The inode was reused by another file: its first bytes differ.
      {"same inode, other content",
       [](const struct stat& st) {
         return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                " 7 0123456789abcdef";
       },
       numbered(1, 4)},
      {"past the end: truncated",
       [](const struct stat& st) {
         return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " 9999";
       },
       numbered(1, 4)},
      {"unreadable text: begins at the end", [](const struct stat&) { return "no position"; },
       numbered(4, 4)},
  };
  for (const kept_case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writer log(dir.file("auth.log"));
    log.lines(1, 3);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("auth.log").c_str(), &st), 0);
    follower f = follow(dir.file("auth.log"), c.position(st));
    f.pump();
    log.lines(4, 4);
    f.pump();
    EXPECT_THAT(f.lines, ElementsAreArray(c.lines));
  }
}

TEST(FileFollower, WaitsForAFileThatAppearsLaterAndReadsItFromItsStart) {
  TempDir dir;
  follower f = follow(dir.file("auth.log"));
  f.pump();
  EXPECT_EQ(f.source->problem(), "") << "a file not there yet is waited for, not a failure";
  EXPECT_EQ(f.source->position(), "");

  write_file(dir.file("auth.log"), "line 1\nline 2\n");
  EXPECT_TRUE(f.ready_within(5s)) << "its creation must wake the poll";
  f.pump();
  EXPECT_THAT(f.lines, ElementsAreArray(numbered(1, 2)));
}

TEST(FileFollower, AMissingDirectoryIsRetriedAndHindersNoOtherSource) {
  TempDir dir;
  writer other_log(dir.file("other.log"));
  follower other = follow(dir.file("other.log"));
  follower f = follow(dir.file("later/auth.log"));
  other.pump();
  f.pump();
  EXPECT_THAT(f.source->problem(), ::testing::HasSubstr("No such file or directory"));
  ASSERT_EQ(f.problems.size(), 1u);
  EXPECT_THAT(f.problems[0], ::testing::StartsWith("file " + dir.file("later/auth.log") + ": "));
  EXPECT_LT(f.source->retry_after(), std::chrono::milliseconds::max());
  f.pump();
  EXPECT_EQ(f.problems.size(), 1u) << "a lasting problem is logged once, not on every retry";

  other_log.lines(1, 1);
  other.pump();
  EXPECT_THAT(other.lines, ElementsAre("line 1"));

  std::filesystem::create_directory(dir.file("later"));
  writer log(dir.file("later/auth.log"));
  log.lines(1, 2);
  f.pump();  // the daemon's retry
  EXPECT_EQ(f.source->problem(), "");
  EXPECT_THAT(f.lines, ElementsAreArray(numbered(1, 2)));
  log.lines(3, 3);
  EXPECT_TRUE(f.ready_within(5s)) << "once the directory is there it is watched";
  f.pump();
  EXPECT_THAT(f.lines, ElementsAreArray(numbered(1, 3)));
}

TEST(FileFollower, WhatCannotBeReadIsAProblemUntilAFileCanBeRead) {
  struct unreadable_case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* cause;
    bool needs_non_root;
  };
  const unreadable_case cases[] = {
      // A FIFO would block an open without O_NONBLOCK, and the whole daemon with it.
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "not a regular file",
       false},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "not a regular file", false},
      {"no read permission",
       [](const std::string& p) {
         write_file(p, "");
         ::chmod(p.c_str(), 0);
       },
       "Permission denied", true},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads it all the same
    TempDir dir;
    c.make(dir.file("auth.log"));
    follower f = follow(dir.file("auth.log"));
    f.pump();
    EXPECT_THAT(f.source->problem(), ::testing::HasSubstr(c.cause));
    EXPECT_LT(f.source->retry_after(), std::chrono::milliseconds::max());

    std::filesystem::remove(dir.file("auth.log"));
    write_file(dir.file("auth.log"), "line 1\n");
    f.pump();
    EXPECT_EQ(f.source->problem(), "");
    EXPECT_THAT(f.lines, ElementsAre("line 1")) << "the file that came after it is new";
  }
}

TEST(FileFollower, SurvivesJunkNulBytesAndOverlongLines) {
  using quorvan::sources::max_line_bytes;
  TempDir dir;
  writer log(dir.file("auth.log"));
  follower f = follow(dir.file("auth.log"));
  f.pump();
  const std::string with_nul("a\0b\xff\xfe", 5);
  const std::string huge(3 * max_line_bytes + 17, 'x');
  log.write(with_nul + "\n" + huge + "\nline 2\n");
  // The long line arrives in pieces too: a writer's single write need not hold a whole line.
  log.write(huge.substr(0, 100));
  f.pump();
  log.write(huge.substr(100) + "\nline 3\n");
  f.pump();
  ASSERT_EQ(f.lines.size(), 5u);
  EXPECT_EQ(f.lines[0], with_nul);
  EXPECT_EQ(f.lines[1], huge.substr(0, max_line_bytes));
  EXPECT_EQ(f.lines[2], "line 2");
  EXPECT_EQ(f.lines[3], huge.substr(0, max_line_bytes));
  EXPECT_EQ(f.lines[4], "line 3");
  EXPECT_FALSE(f.problems.empty()) << "a cut line is noted";
  EXPECT_EQ(f.source->problem(), "") << "but it is no lasting failure";
}

// The daemon saves position() together with what a line did, while the line is handed out: a
// follower resumed there goes on with exactly the next line, also inside one read.
TEST(FileFollower, APositionTakenWhileALineIsHandedOutPointsJustAfterIt) {
  TempDir dir;
  writer log(dir.file("auth.log"));
  log.write("");
  follower f = follow(dir.file("auth.log"));
  f.pump();
  log.lines(1, 5);
  std::vector<std::string> positions;
  ASSERT_TRUE(f.ready_within(5s));
  f.source->pump([&](const quorvan::sources::line&) { positions.push_back(f.source->position()); });
  ASSERT_EQ(positions.size(), 5u);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    follower again = follow(dir.file("auth.log"), positions[i]);
    again.pump();
    EXPECT_THAT(again.lines, ElementsAreArray(numbered(static_cast<int>(i) + 2, 5))) << positions[i];
  }
}

}  // namespace
}  // namespace thornwall_tests
