/*
 * Tests of the ban list's text form, one "address-time" line per ban, and of the file operations
 * that read, replace and append to it. The parsing and rendering tests work on strings alone; the
 * rest use a temporary directory of their own, so they share no files. The replacement tests look
 * at the ".tmp" name beside the target as well as at the target, since a call must leave nothing
 * there whether it succeeds or fails.
 */
#include "ban_file.hpp"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_sudo.hpp"

namespace {

using quorvan::_ban;
using thornwall_tests::file_exists;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

TEST(ParseBanLine, ReadsAddressAndTime) {
  struct Case {
    std::string line;
    std::string ip;
    std::time_t time;
  } cases[] = {
      {"1.2.3.4-1700000000", "1.2.3.4", 1700000000},
      {"2001:db8::1-1700000000", "2001:db8::1", 1700000000},
      {"10.0.0.0/8-5", "10.0.0.0/8", 5},
      {"1.2.3.4-1700000000\r", "1.2.3.4", 1700000000},       // CRLF files
      {"1.2.3.4- \t+42junk", "1.2.3.4", 42},                  // blanks, sign, trailing text
      {"1.2.3.4--7", "1.2.3.4", -7},                          // the first "-" separates
      {"-3", "", 3},                                          // empty address
      {"x-9223372036854775807", "x", 9223372036854775807},
      {"x--9223372036854775808", "x", INT64_MIN},
      {std::string("a\0b-1", 5), std::string("a\0b", 3), 1},  // bytes kept as they are
  };
  // Both 64-bit limits parse here; the next test refuses the values one beyond them.
  for (const auto& c : cases) {
    _ban b;
    ASSERT_TRUE(quorvan::parse_ban_line(c.line, b)) << c.line;
    EXPECT_EQ(b.ip, c.ip) << c.line;
    EXPECT_EQ(b.ban_time, c.time) << c.line;
  }
}

TEST(ParseBanLine, RejectsLinesItCannotRead) {
  const char* cases[] = {
      "",
      "1.2.3.4",                   // no separator
      "1.2.3.4-",                  // no number
      "1.2.3.4-abc",
      "1.2.3.4- ",
      "1.2.3.4-+",
      "1.2.3.4-9223372036854775808",   // beyond 64 bits
      "1.2.3.4--9223372036854775809",
      "1.2.3.4-99999999999999999999999",
  };
  for (const char* line : cases) {
    _ban b;
    EXPECT_FALSE(quorvan::parse_ban_line(line, b)) << line;
  }
}

TEST(BanListFile, RendersOneLinePerBanInOrder) {
  std::vector<_ban> bans = {{"1.2.3.4", 1700000000}, {"2001:db8::1", 5}, {"1.2.3.4", -1}};
  EXPECT_EQ(quorvan::render_ban_list(bans), "1.2.3.4-1700000000\n2001:db8::1-5\n1.2.3.4--1\n");
  EXPECT_EQ(quorvan::render_ban_list({}), "");
}

TEST(BanListFile, ReadsBackWhatItWrote) {
  TempDir dir;
  std::vector<_ban> written = {{"1.2.3.4", 1700000000}, {"2001:db8::1", 1}, {"1.2.3.4", 1700000001}};
  ASSERT_TRUE(quorvan::replace_file(dir.file("db"), quorvan::render_ban_list(written)));
  std::vector<_ban> read;
  quorvan::read_ban_list(dir.file("db"), read);
  // Must stop the test on a mismatch, as the loop indexes both vectors by the same position.
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].ip, written[i].ip) << i;
    EXPECT_EQ(read[i].ban_time, written[i].ban_time) << i;
  }
}

TEST(BanListFile, SkipsOddLinesAndKeepsTheRest) {
  TempDir dir;
  write_file(dir.file("db"), "1.2.3.4-10\n\nno separator\n5.6.7.8-x\n5.6.7.8-99999999999999999999\n"
                             "9.9.9.9-20\r\n9.9.9.9-30");  // no final line feed
  std::vector<_ban> read;
  quorvan::read_ban_list(dir.file("db"), read);
  // Seven lines go in and three bans come out: the empty line, the one without a separator, the
  // one without a number and the one whose number overflows are each skipped without ending the
  // read.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].ip, "1.2.3.4");
  EXPECT_EQ(read[1].ip, "9.9.9.9");
  EXPECT_EQ(read[1].ban_time, 20);
  EXPECT_EQ(read[2].ban_time, 30);
}

TEST(BanListFile, MissingEmptyOrUnreadableFileAddsNothing) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  // One entry is there beforehand because reading adds to the vector: neither an empty result nor
  // a failure may clear it.
  std::vector<_ban> read = {{"kept", 1}};
  EXPECT_TRUE(quorvan::read_ban_list(dir.file("missing"), read));
  EXPECT_TRUE(quorvan::read_ban_list(dir.file("empty"), read));
  EXPECT_FALSE(quorvan::read_ban_list(dir.path(), read));  // a directory: it opens, reads fail
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].ip, "kept");
}

TEST(ReplaceFile, WritesTheContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string db = dir.file("db");
  ASSERT_TRUE(quorvan::replace_file(db, "1.2.3.4-1\n"));
  EXPECT_EQ(read_file(db), "1.2.3.4-1\n");
  ASSERT_TRUE(quorvan::replace_file(db, ""));
  EXPECT_TRUE(file_exists(db));
  EXPECT_EQ(read_file(db), "");  // zero bytes, not a missing file
  EXPECT_FALSE(file_exists(db + ".tmp"));
}

TEST(ReplaceFile, KeepsThePermissionBitsOfTheFileItReplaces) {
  TempDir dir;
  const std::string db = dir.file("db");
  write_file(db, "old\n");
  // 0640 differs from the 0644 a new file gets under the common umask 022, so the check shows the
  // bits were carried over.
  ASSERT_EQ(::chmod(db.c_str(), 0640), 0);
  ASSERT_TRUE(quorvan::replace_file(db, "new\n"));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ReplaceFile, GivesNewFilesTheUsualModeLessTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test early. With 022, the usual 0666 becomes 0644.
  const mode_t old_mask = ::umask(022);
  const bool ok = quorvan::replace_file(dir.file("db"), "x-1\n");
  ::umask(old_mask);
  ASSERT_TRUE(ok);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ReplaceFile, ReplacesALeftoverTemporaryFile) {
  TempDir dir;
  const std::string db = dir.file("db");
  // Longer than the new content (24 bytes against 10), so reusing the leftover without truncating
  // it would leave its tail in the list.
  write_file(db + ".tmp", "half a line from a crash");
  ASSERT_TRUE(quorvan::replace_file(db, "1.2.3.4-1\n"));
  EXPECT_EQ(read_file(db), "1.2.3.4-1\n");
  EXPECT_FALSE(file_exists(db + ".tmp"));
}

TEST(ReplaceFile, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const std::string db = dir.file("db");
  write_file(dir.file("target"), "precious\n");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), db.c_str()), 0);
  // The temporary name is a link too: opening it without care would write into the target before
  // any rename took place.
  ASSERT_EQ(::symlink(dir.file("target").c_str(), (db + ".tmp").c_str()), 0);
  ASSERT_TRUE(quorvan::replace_file(db, "1.2.3.4-1\n"));
  EXPECT_EQ(read_file(dir.file("target")), "precious\n");
  EXPECT_EQ(read_file(db), "1.2.3.4-1\n");
}

TEST(ReplaceFile, FailsWithoutTouchingAnythingWhenItCannotWrite) {
  TempDir dir;
  EXPECT_FALSE(quorvan::replace_file(dir.file("missing-dir/db"), "x-1\n"));
  EXPECT_FALSE(file_exists(dir.file("missing-dir")));

  // The path is a directory: rename cannot put a file there.
  ASSERT_EQ(::mkdir(dir.file("db").c_str(), 0755), 0);
  // Here the temporary file can be written and only the last step fails, so it has to be removed
  // again.
  EXPECT_FALSE(quorvan::replace_file(dir.file("db"), "x-1\n"));
  EXPECT_FALSE(file_exists(dir.file("db.tmp")));
}

TEST(ReplaceFile, RefusesAFileThatExistsButMayNotBeWritten) {
  // Permission bits do not stop root, so the refusal could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  TempDir dir;
  const std::string db = dir.file("db");
  write_file(db, "old\n");
  // A rename needs write permission on the directory, not on the file it replaces, so the refusal
  // has to come from a check of the file itself.
  ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  EXPECT_FALSE(quorvan::replace_file(db, "new\n"));
  EXPECT_EQ(read_file(db), "old\n");
  EXPECT_FALSE(file_exists(db + ".tmp"));
}

TEST(AppendLines, CreatesTheFileThenAddsAfterWhatItHolds) {
  TempDir dir;
  const std::string db = dir.file("db");
  ASSERT_TRUE(quorvan::append_lines(db, "1.2.3.4-1\n"));
  ASSERT_TRUE(quorvan::append_lines(db, "2001:db8::1-2\n10.0.0.0/8-3\n"));
  EXPECT_EQ(read_file(db), "1.2.3.4-1\n2001:db8::1-2\n10.0.0.0/8-3\n");
  std::vector<_ban> read;
  ASSERT_TRUE(quorvan::read_ban_list(db, read));
  EXPECT_EQ(read.size(), 3u);
}

// Each failure names what was being done and to which file, and why.
TEST(DurableFile, FailuresCarryTheirCause) {
  TempDir dir;
  const std::string gone = dir.file("missing-dir/db");
  struct Case {
    const char* what;
    quorvan::status got;
    std::string cause;
  } cases[] = {
      {"append", quorvan::append_lines(gone, "x-1\n"),
       "cannot append to " + gone + ": No such file or directory"},
      {"replace", quorvan::replace_durably(gone, "x-1\n"),
       "cannot rewrite " + gone + ": No such file or directory"},
      {"read", quorvan::read_bans(dir.path()).failure(),
       "cannot read " + dir.path() + ": Is a directory"},
  };
  // The three calls already ran while the array was being built; the loop only compares their
  // results.
  for (const auto& c : cases) {
    EXPECT_FALSE(c.got.is_ok()) << c.what;
    EXPECT_EQ(c.got.cause(), c.cause) << c.what;
  }
  EXPECT_FALSE(file_exists(dir.file("missing-dir")));
  // A missing list has to count as success: the engine will not write over a list it could not
  // read, so otherwise a first run could never create one.
  EXPECT_TRUE(quorvan::read_bans(dir.file("missing")).is_ok()) << "no list: no bans";
}

}  // namespace
