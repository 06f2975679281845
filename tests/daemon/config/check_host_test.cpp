/*
 * Runs check_host on small settings built in memory and compares the exact lines it reports about
 * the machine. Each test lays out files, directories or journals in a temporary directory, points
 * a watch at them through one of the two settings helpers, and reads the report's two lists:
 * problems for what cannot work, notes for what may still come right. Cases that turn on
 * permissions go through a forked child, since root would be let in everywhere.
 */
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/fake_sudo.hpp"

namespace {

using quorvan::config::check_host;
using quorvan::config::report;
using quorvan::config::settings;
using quorvan::config::watch;
using testing::ElementsAre;
using testing::IsEmpty;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

// Handed to check_host as its test for built-in services, so "sshd" is the one name known without
// a [[service]] table.
bool only_sshd(std::string_view name) { return name == "sshd"; }

// The watch's values are service, file, journal, journal directory and origin. The origin is left
// empty, which is why the messages expected below start straight with "watch[0]".
settings watching_file(const std::string& file) {
  settings s;
  s.watches.push_back(watch{"sshd", file, "", "", ""});
  return s;
}

// Watches the unit ssh.service in a given journal directory, so the result does not depend on the
// journal of the machine that runs the tests.
settings watching_journal_in(const std::string& dir) {
  settings s;
  s.watches.push_back(watch{"sshd", "", "ssh.service", dir, ""});
  return s;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A log that is missing is no fault: the daemon may start before the service first writes. The
// rows go from a file that exists, to a missing file, to a missing directory, and the last note
// names the directory as well.
TEST(CheckHost, WatchedFilesThatCanBeFollowedOrWaitedFor) {
  TempDir dir;
  write_file(dir.file("auth.log"), "");
  ::mkdir(dir.file("empty").c_str(), 0755);
  struct {
    std::string file;
    std::vector<std::string> notes;
  } cases[] = {
      {dir.file("auth.log"), {}},
      {dir.file("empty/auth.log"),
       {"watch[0]: " + dir.file("empty/auth.log") +
        " does not exist yet; it will be followed when it appears"}},
      {dir.file("later/auth.log"),
       {"watch[0]: " + dir.file("later/auth.log") + " does not exist yet, nor does " +
        dir.file("later") + "; it will be followed when it appears"}},
  };
  for (const auto& c : cases) {
    const report r = check_host(watching_file(c.file), only_sshd);
    EXPECT_THAT(r.problems, IsEmpty()) << c.file;
    EXPECT_EQ(r.notes, c.notes) << c.file;
  }
}

// Faults that hold for root as for anyone.
TEST(CheckHost, AWatchedPathThatCanNeverBeAFileIsAProblem) {
  TempDir dir;
  write_file(dir.file("regular"), "");
  ::mkdir(dir.file("logs").c_str(), 0755);
  // The link's target is its own name, so following it never ends and the system answers with "Too
  // many levels of symbolic links".
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  // The paths below "regular" go through a plain file, which gives "Not a directory". This must
  // not be taken for a directory that is merely missing, which would earn only a note.
  struct {
    std::string file, problem;
  } cases[] = {
      {dir.file("regular/auth.log"),
       "watch[0]: cannot reach " + dir.file("regular/auth.log") + ": Not a directory"},
      {dir.file("regular/sub/auth.log"),
       "watch[0]: cannot reach " + dir.file("regular/sub/auth.log") + ": Not a directory"},
      {dir.file("logs"), "watch[0]: " + dir.file("logs") + " is a directory, not a log file"},
      {dir.file("loop"),
       "watch[0]: cannot reach " + dir.file("loop") + ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    const report r = check_host(watching_file(c.file), only_sshd);
    EXPECT_THAT(r.problems, ElementsAre(c.problem)) << c.file;
    // No note may promise that such a path will be followed when it appears.
    EXPECT_THAT(r.notes, IsEmpty()) << c.file;
  }
}

// check_host in a child process that is not root (root reads everything), its report sent back
// through a pipe one line each, "P " for a problem and "N " for a note.
report check_as_unprivileged(const settings& config, const std::string& base) {
  int pipe_fds[2];
  // An empty report makes the caller's comparison fail, as each caller expects a problem.
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // When the tests already run as an ordinary user there is nothing to give up, and the child
    // goes on as it is.
    if (::geteuid() == 0) {
      constexpr uid_t nobody = 65534;
      // The order is needed. The directory is opened to others while the child still has the right
      // to do so, and the groups are dropped before the user, because after setuid the process may
      // no longer change them. Any failure ends the child with status 2.
      if (::chmod(base.c_str(), 0755) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        ::_exit(2);
      }
    }
    const report r = check_host(config, only_sshd);
    std::string out;
    for (const auto& p : r.problems) out += "P " + p + "\n";
    for (const auto& n : r.notes) out += "N " + n + "\n";
    // A short or failed write becomes exit status 3, which the parent reports. The child leaves
    // through _exit, so it does not run the exit handlers or flush the buffered output it
    // inherited from the test program.
    const bool sent =
        ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own writing end by now. Were it still open, the read loop would
  // never see the end of the data and would wait forever.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  // Waits only after the pipe is drained; a child blocked on a full pipe would otherwise never
  // exit. These are EXPECT checks because the ASSERT forms cannot be used in a function that
  // returns a value.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  report r;
  std::size_t start = 0;
  // Turns the lines back into a report. The first letter chooses the list and the first two
  // characters are cut off, so "P watch[0]: x" becomes the problem "watch[0]: x".
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    (line[0] == 'P' ? r.problems : r.notes).push_back(line.substr(2));
    start = end + 1;
  }
  return r;
}

TEST(CheckHost, AFileOrDirectoryThatExistsButCannotBeReadIsAProblem) {
  TempDir dir;
  // Modes that let none but root in, whoever owns them.
  const std::string closed_file = dir.file("closed.log");
  write_file(closed_file, "");
  ::chmod(closed_file.c_str(), 0000);
  const std::string unlisted = dir.file("unlisted");  // may be passed through, not read
  ::mkdir(unlisted.c_str(), 0755);
  // Written before the directory's mode is narrowed, since afterwards an ordinary owner could not
  // create it.
  write_file(unlisted + "/auth.log", "");
  ::chmod(unlisted.c_str(), 0111);
  // Both directories get mode 0755 back at the end of the test, as an owner without rights on them
  // could not delete what they hold.
  const std::string shut = dir.file("shut");  // may not even be passed through
  ::mkdir(shut.c_str(), 0755);
  write_file(shut + "/auth.log", "");
  ::chmod(shut.c_str(), 0000);

  // The two rows for the unlisted directory differ in whether the log exists. Its mode 0111 allows
  // a path through it to be looked up but not its names to be listed, so the message gives the
  // reason the listing is needed: following through rotation, or waiting for the file.
  struct {
    std::string file, problem;
  } cases[] = {
      {closed_file, "watch[0]: cannot read " + closed_file + ": Permission denied"},
      {unlisted + "/auth.log", "watch[0]: cannot read the directory " + unlisted + " (to follow " +
                                   unlisted + "/auth.log through rotation): Permission denied"},
      {unlisted + "/later.log", "watch[0]: cannot read the directory " + unlisted +
                                    " (to wait for " + unlisted + "/later.log): Permission denied"},
      {shut + "/auth.log", "watch[0]: cannot reach " + shut + "/auth.log: Permission denied"},
  };
  for (const auto& c : cases) {
    const report r = check_as_unprivileged(watching_file(c.file), dir.path());
    EXPECT_THAT(r.problems, ElementsAre(c.problem)) << c.file;
    EXPECT_THAT(r.notes, IsEmpty()) << c.file;
  }
  ::chmod(unlisted.c_str(), 0755);
  ::chmod(shut.c_str(), 0755);
}

// The three watches cover the three outcomes: "sshd" is built in, "weblogin" is defined in
// services, and "nginx" is neither. Only the last is reported, with its origin first and its index
// counted from zero.
TEST(CheckHost, AWatchedServiceMustBeBuiltInOrConfigured) {
  settings s;
  s.watches.push_back(watch{"sshd", "", "ssh.service", "", "thornwall.toml:3"});
  s.watches.push_back(watch{"weblogin", "", "web.service", "", "thornwall.toml:7"});
  s.watches.push_back(watch{"nginx", "", "nginx.service", "", "thornwall.toml:11"});
  s.services.push_back({"weblogin", {"from <HOST>"}, "thornwall.toml:15"});
  std::vector<std::string> unknown;
  // Other problems are passed over, because these watches name no journal directory and what is
  // found then depends on the machine. The loop binds to a member of the returned report, which
  // keeps the whole report alive until the loop ends.
  for (const auto& p : check_host(s, only_sshd).problems) {
    if (p.find("unknown service") != std::string::npos) unknown.push_back(p);
  }
  EXPECT_THAT(unknown, ElementsAre("thornwall.toml:11: watch[2]: unknown service \"nginx\" "
                                   "(neither built in nor a [[service]])"));
}

TEST(CheckHost, AJournalDirectoryThatHoldsNoJournalIsAProblem) {
  TempDir dir;
  ::mkdir(dir.file("empty").c_str(), 0755);
  ::mkdir(dir.file("junk").c_str(), 0755);
  // The name is that of a journal but the content is not, so looking at names alone would wrongly
  // accept this directory.
  write_file(dir.file("junk/system.journal"), "not a journal file at all\n");
  write_file(dir.file("regular"), "");
  // An empty directory and one with only junk give the same message, as neither has a readable
  // journal. A path that cannot be opened as a directory gives the system's reason.
  struct {
    std::string dir, problem;
  } cases[] = {
      {dir.file("empty"), "watch[0]: no journal files can be read in " + dir.file("empty")},
      {dir.file("junk"), "watch[0]: no journal files can be read in " + dir.file("junk")},
      {dir.file("missing"), "watch[0]: cannot read the journal directory " + dir.file("missing") +
                                ": No such file or directory"},
      {dir.file("regular"),
       "watch[0]: cannot read the journal directory " + dir.file("regular") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    const report r = check_host(watching_journal_in(c.dir), only_sshd);
    EXPECT_THAT(r.problems, ElementsAre(c.problem)) << c.dir;
  }
}

TEST(CheckHost, AJournalDirectoryWithAJournalFileIsSound) {
  const char* remote = "/usr/lib/systemd/systemd-journal-remote";
  // The tool that builds a real journal file is not on every machine, so the test is skipped
  // without it.
  if (::access(remote, X_OK) != 0) GTEST_SKIP() << remote << " is not installed";
  TempDir dir;
  // One entry in the journal's export format: a field on each line, and a blank line to end the
  // entry. Its unit is ssh.service, the one the watch names.
  write_file(dir.file("entry.export"),
             "__REALTIME_TIMESTAMP=1700000000000000\n__MONOTONIC_TIMESTAMP=1000\n"
             "_BOOT_ID=0123456789abcdef0123456789abcdef\n_SYSTEMD_UNIT=ssh.service\n"
             "MESSAGE=Server listening on 0.0.0.0 port 22.\n\n");
  // The lone "-" makes the tool read the entry from standard input, and the journal it writes
  // lands in the directory that is then checked.
  const std::string command = std::string(remote) + " -o " + dir.file("remote.journal") + " - < " +
                              dir.file("entry.export") + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const report r = check_host(watching_journal_in(dir.path()), only_sshd);
  EXPECT_THAT(r.problems, IsEmpty()) << joined(r.problems);
  // The export text lies in the same directory, and must not bring a note or a problem either.
  EXPECT_THAT(r.notes, IsEmpty()) << joined(r.notes);
}

}  // namespace
