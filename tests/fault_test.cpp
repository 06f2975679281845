// The engine under faults of its surroundings: no descriptor left for a command pipe, the ban
// list's directory gone, unwritable or full. Each fault shows as false results while the in-memory
// ban list goes on, and once the fault is over the next rewrite brings the file back in line.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ban_file.hpp"
#include "support/fake_sudo.hpp"
#include "support/test_access.hpp"

namespace {

using quorvan::_ban;
using quorvan::thornwall;
using quorvan::thornwall_test_access;
using thornwall_tests::FakeSudo;
using thornwall_tests::file_exists;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

const std::string no_pipe_line = "[ERROR] Cant pipe stream in execute command \n";

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// While alive, the process can open no further descriptor: the soft limit sits just above the
// highest one open and every free number below it is taken.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (int fd : open_descriptors()) highest = std::max(highest, fd);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(Faults, NoDescriptorForAPipeGivesTheErrorLineAndFalseAndTheEngineRecovers) {
  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  thornwall e(1, 30, 2, db);
  ASSERT_TRUE(e.ban("192.0.2.1"));
  const std::string file_before = read_file(db);
  const auto descriptors_before = open_descriptors().size();

  ::testing::internal::CaptureStdout();  // opens its file before the descriptors run out
  bool banned, lifted;
  {
    DescriptorsExhausted exhausted;
    ASSERT_EQ(::pipe(std::array<int, 2>{}.data()), -1) << "descriptors are not exhausted";
    banned = e.ban("192.0.2.2");
    thornwall_test_access::set_ban_time(e, 0, 0);  // the first ban is due
    thornwall_test_access::sweep(e);               // its delete has no pipe either
    lifted = thornwall_test_access::bans(e).size() == 1;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(banned);
  EXPECT_EQ(out, no_pipe_line + no_pipe_line) << "one line for the insert, one for the delete";
  EXPECT_TRUE(lifted) << "the due ban stays in memory";
  EXPECT_EQ(read_file(db), file_before) << "no descriptor for the new file either: the old one stays";
  EXPECT_EQ(sudo.commands().size(), 1u) << "no command ran while descriptors were exhausted";
  EXPECT_EQ(open_descriptors().size(), descriptors_before) << "a descriptor leaked on a failure path";
  EXPECT_FALSE(file_exists(db + ".tmp"));

  // Descriptors free again: commands run and the next rewrite brings the file in line.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(e.ban("192.0.2.3"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto bans = thornwall_test_access::bans(e);
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].ip, "192.0.2.2") << "recorded although its insert could not run";
  EXPECT_EQ(bans[1].ip, "192.0.2.3");
  EXPECT_EQ(read_file(db), quorvan::render_ban_list(bans));
  EXPECT_EQ(sudo.commands().back(), "ufw insert 1 deny from 192.0.2.3 to any");
}

TEST(Faults, DirectoryGoneGivesFalseKeepsMemoryAndTheNextRewriteCatchesUp) {
  FakeSudo sudo;
  TempDir dir;
  const std::string lists = dir.file("lists");
  const std::string db = lists + "/thornwall.db";
  ASSERT_EQ(::mkdir(lists.c_str(), 0755), 0);
  thornwall e(1, 30, 2, db);
  ASSERT_TRUE(e.ban("192.0.2.1"));

  std::filesystem::remove_all(lists);
  EXPECT_FALSE(e.ban("192.0.2.2"));
  thornwall_test_access::set_ban_time(e, 0, 0);
  thornwall_test_access::sweep(e);  // lifts 192.0.2.1; its rewrite fails too
  EXPECT_FALSE(thornwall_test_access::update_db(e));
  EXPECT_FALSE(file_exists(lists)) << "the engine creates no directories";

  ASSERT_EQ(::mkdir(lists.c_str(), 0755), 0);
  EXPECT_TRUE(e.ban("192.0.2.3"));
  const auto bans = thornwall_test_access::bans(e);
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].ip, "192.0.2.2");
  EXPECT_EQ(bans[1].ip, "192.0.2.3");
  EXPECT_EQ(read_file(db), quorvan::render_ban_list(bans));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(lists), {}), 1) << "a temporary file was left";
  EXPECT_EQ(sudo.commands(), (std::vector<std::string>{
                                 "ufw insert 1 deny from 192.0.2.1 to any",
                                 "ufw insert 1 deny from 192.0.2.2 to any",
                                 "ufw delete deny from 192.0.2.1 to any",
                                 "ufw insert 1 deny from 192.0.2.3 to any",
                             }))
      << "the firewall is told of every change whether or not the file can be written";
}

// Runs in a child process (a death test) so that it may give up root's power over permission bits:
// root would write through a read-only directory and the case would show nothing. Reports every
// broken expectation on standard error and exits 1 if there was one.
void unwritable_directory_and_file(const std::string& base) {
  int broken = 0;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "broken: %s\n", what);
      ++broken;
    }
  };
  // A stand-in sudo of its own, reachable for the unprivileged user; FakeSudo's directory is not.
  const std::string bin = base + "/bin";
  ::mkdir(bin.c_str(), 0755);
  write_file(bin + "/sudo",
             "#!/bin/sh\ncase \"$2\" in insert) echo 'Rule inserted';; delete) echo 'Rule deleted';; esac\n");
  ::chmod((bin + "/sudo").c_str(), 0755);
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  if (::geteuid() == 0) {
    constexpr uid_t nobody = 65534;
    if (::chown(base.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      std::fprintf(stderr, "cannot drop root: errno %d\n", errno);
      std::exit(1);
    }
  }
  const std::string lists = base + "/lists";
  const std::string db = lists + "/thornwall.db";
  expect(::mkdir(lists.c_str(), 0755) == 0, "mkdir");
  {
    thornwall e(1, 30, 2, db);
    expect(e.ban("192.0.2.1"), "first ban");
    const std::string first = read_file(db);

    ::chmod(lists.c_str(), 0555);
    expect(!e.ban("192.0.2.2"), "ban into a read-only directory gives false");
    expect(!thornwall_test_access::update_db(e), "update_db into a read-only directory gives false");
    expect(thornwall_test_access::bans(e).size() == 2, "the ban is kept in memory");
    expect(read_file(db) == first, "the file is as it was");
    expect(!file_exists(db + ".tmp"), "no temporary file");

    ::chmod(lists.c_str(), 0755);
    ::chmod(db.c_str(), 0444);
    expect(!e.ban("192.0.2.3"), "ban with a read-only file gives false");
    expect(read_file(db) == first, "the read-only file is as it was");
    expect(!file_exists(db + ".tmp"), "no temporary file beside the read-only file");

    ::chmod(db.c_str(), 0644);
    expect(e.ban("192.0.2.4"), "ban once writable again");
    const auto bans = thornwall_test_access::bans(e);
    expect(bans.size() == 4, "four bans in memory");
    expect(read_file(db) == quorvan::render_ban_list(bans), "the file is back in line with memory");
    expect(!file_exists(db + ".tmp"), "no temporary file at the end");
  }
  std::exit(broken == 0 ? 0 : 1);
}

TEST(Faults, UnwritableDirectoryOrFileGivesFalseKeepsMemoryAndTheNextRewriteCatchesUp) {
  TempDir dir;
  // Forked as it stands (no re-run of the test in the child), so the child works in this TempDir.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(unwritable_directory_and_file(dir.path()), ::testing::ExitedWithCode(0), "");
}

// In a private mount namespace, a tmpfs of a few pages as the ban list's directory, filled up.
void full_file_system(const std::string& base) {
  int broken = 0;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "broken: %s\n", what);
      ++broken;
    }
  };
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
    std::fprintf(stderr, "no private tmpfs: errno %d\n", errno);
    std::exit(2);
  }
  const std::string db = base + "/thornwall.db";
  const std::string filler = base + "/filler";
  {
    thornwall e(1, 30, 2, db);
    expect(e.ban("192.0.2.1"), "first ban");
    const std::string first = read_file(db);

    // Take every byte left, in ever smaller pieces.
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string chunk(4096, 'x');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);

    expect(!e.ban("192.0.2.2"), "ban on a full file system gives false");
    expect(thornwall_test_access::bans(e).size() == 2, "the ban is kept in memory");
    expect(read_file(db) == first, "the file is as it was, whole");
    expect(!file_exists(db + ".tmp"), "no temporary file left on the full file system");

    ::unlink(filler.c_str());
    expect(e.ban("192.0.2.3"), "ban once there is room again");
    expect(read_file(db) == quorvan::render_ban_list(thornwall_test_access::bans(e)),
           "the file is back in line with memory");
  }
  ::umount(base.c_str());
  std::exit(broken == 0 ? 0 : 1);
}

// Whether this process may make a mount namespace of its own and mount a tmpfs in it (root,
// outside a container that withholds it), tried in a throwaway child.
bool can_mount_privately(const std::string& where) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Faults, FullFileSystemGivesFalseKeepsTheOldFileWholeAndTheNextRewriteCatchesUp) {
  TempDir probe;
  if (!can_mount_privately(probe.path())) {
    GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here (needs root)";
  }
  FakeSudo sudo;
  TempDir dir;
  // Forked as it stands (no re-run of the test in the child), so the child works in this TempDir.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(full_file_system(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(Faults, ABanListThatCouldNotBeReadAtStartIsNeitherLostNorOverwritten) {
  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  // The list exists but cannot be opened at start (a link to itself stands in for any error
  // other than a missing file), and can be read afterwards.
  ASSERT_EQ(::symlink(db.c_str(), db.c_str()), 0);
  auto e = std::make_unique<thornwall>(1, 30, 2, db);
  EXPECT_TRUE(thornwall_test_access::bans(*e).empty());
  ASSERT_EQ(::unlink(db.c_str()), 0);
  const std::string earlier = "192.0.2.1-100\n192.0.2.2-200\n";
  write_file(db, earlier);

  // The first rewrite reads the list first, so the earlier bans keep their place.
  EXPECT_TRUE(e->ban("192.0.2.3"));
  const auto bans = thornwall_test_access::bans(*e);
  ASSERT_EQ(bans.size(), 3u);
  EXPECT_EQ(bans[0].ip, "192.0.2.1");
  EXPECT_EQ(bans[1].ip, "192.0.2.2");
  EXPECT_EQ(bans[2].ip, "192.0.2.3");
  EXPECT_EQ(read_file(db).substr(0, earlier.size()), earlier);

  // And the sweep lifts them like any other.
  thornwall_test_access::sweep(*e);
  EXPECT_EQ(thornwall_test_access::bans(*e).size(), 1u);
  EXPECT_EQ(sudo.commands().size(), 3u);  // one insert, two deletes
}

TEST(Faults, ABanListThatStaysUnreadableIsLeftAlone) {
  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);  // opens, but every read fails
  thornwall e(1, 30, 2, db);
  EXPECT_FALSE(e.ban("192.0.2.3"));
  EXPECT_EQ(thornwall_test_access::bans(e).size(), 1u);
  EXPECT_FALSE(file_exists(db + ".tmp"));
}

}  // namespace
