// thornwalld --scan as an admin runs it on old logs: which addresses would have been banned,
// when, and for which line, by the log's own clock.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <utime.h>
#include <vector>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "support/fake_sudo.hpp"
#include "support/run_program.hpp"

namespace {

using testing::HasSubstr;
using thornwall_tests::FakeSudo;
using thornwall_tests::file_exists;
using thornwall_tests::run_program;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

// Seconds since the epoch of a UTC time (the scans below run with TZ=UTC).
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  // The fields are offsets: the year counts from 1900 and the month from 0, so December 2026 goes
  // in as 126 and 11. timegm reads them as UTC whatever the test process's own zone, which keeps
  // expected times equal to those of a scan run with TZ=UTC.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

// The caller gives the time as text, so one helper writes syslog stamps and ISO ones alike. The
// port changes nothing in the counts expected below.
std::string failed(const std::string& when, const std::string& address, int port = 4000) {
  return when + " gate sshd[77]: Failed password for root from " + address + " port " +
         std::to_string(port) + " ssh2\n";
}

// gzclose writes out what zlib still holds, so the file is complete only once this returns.
void write_gz(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

// Lines of a rotated log name no year: the file's age tells it.
void dated(const std::string& path, std::time_t mtime) {
  // Access and modification time are both set. This has to come after the file is written, since
  // writing would set the modification time to now.
  utimbuf times{mtime, mtime};
  ::utime(path.c_str(), &times);
}

class Scan : public testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary that closes at the end of the statement, so the whole text is on
    // disk before the program is started.
    std::ofstream(config) << "ban_minutes = 1\nwindow_minutes = 10\nfail_limit = 3\n"
                          << "ban_list = \"" << dir.file("never.db") << "\"\nstate_dir = \""
                          << dir.file("never") << "\"\nwhitelist = [\"192.0.2.0/24\"]\n";
  }
  // Runs the program on the files in the order given and returns its JSON. The exit status is
  // checked here, so a test that expects a file to fail must pass the status it wants.
  nlohmann::json scan(const std::vector<std::string>& files, int expected_status = 0) {
    std::vector<std::string> args{"--scan"};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), {"--config", config, "--json"});
    const auto r = run_program(THORNWALLD, args, {"TZ=UTC"});
    EXPECT_EQ(r.code, expected_status) << r.out << r.err;
    // Empty output becomes an empty object, so a run that printed nothing shows up as failed
    // expectations instead of a parse exception.
    return nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
  }

  FakeSudo sudo;  // a scan must never run it
  TempDir dir;
  // Members are initialised in order of declaration, so this must stay below dir, whose path it
  // uses.
  const std::string config = dir.file("thornwall.toml");
};

TEST_F(Scan, BansByTheLogsOwnClockOverRotatedFilesInOrder) {
  // The address in c is the short spelling a report should use; the log below also writes it in
  // two longer forms.
  const std::string a = "203.0.113.7", b = "198.51.100.2", c = "2001:db8::5";
  // The older, rotated file: compressed, as logrotate leaves it.
  write_gz(dir.file("auth.log.1.gz"),
           failed("Dec 30 10:00:00", a) + failed("Dec 30 10:00:30", b) +
               failed("Dec 30 10:01:00", "192.0.2.50") + failed("Dec 30 10:01:10", "192.0.2.50") +
               failed("Dec 30 10:01:20", "192.0.2.50"));
  // Both files get the same date, which puts their December lines in 2026.
  dated(dir.file("auth.log.1.gz"), utc(2026, 12, 30, 12, 0, 0));
  write_file(dir.file("auth.log"),
             "Dec 30 10:02:00 gate sshd[78]: Accepted publickey for alice from 192.0.2.10 port "
             "5 ssh2: ED25519 SHA256:abc\n" +
                 failed("Dec 30 10:03:00", a) +
                 failed("Dec 30 10:04:00", a) +           // a's third within its window: ban
                 failed("Dec 30 10:04:30", a) +           // while banned: counts nothing
                 failed("Dec 30 10:11:00", b) +           // b's window ran out at 10:10:30
                 failed("Dec 30 10:12:00", b) +           // so this is its second, not third
                 failed("Dec 30 10:06:30", a, 4001) +    // the ban has been lifted by now
                 failed("Dec 30 10:07:00", "2001:DB8:0::5") + failed("Dec 30 10:07:01", c) +
                 failed("Dec 30 10:07:02", "2001:db8:0:0::5"));
  dated(dir.file("auth.log"), utc(2026, 12, 30, 12, 0, 0));

  const auto doc = scan({dir.file("auth.log.1.gz"), dir.file("auth.log")});
  // Five lines come from the compressed file and ten from the plain one.
  EXPECT_EQ(doc["lines"], 15);
  // Only the accepted login is no failure. The three whitelisted failures match a pattern as well,
  // although their address is left out of the count below.
  EXPECT_EQ(doc["matched"], 14);
  EXPECT_EQ(doc["addresses"], 3) << "the whitelisted office is never counted";
  ASSERT_EQ(doc["bans"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["bans"][0]["address"], a);
  // The failures at 10:00:00, 10:03:00 and 10:04:00 make three within ten minutes, the first of
  // them from the rotated file. Were the files counted apart, the third would be missing here.
  EXPECT_EQ(doc["bans"][0]["time"], utc(2026, 12, 30, 10, 4, 0));
  // Five lines of the first file and the third of the second give 8.
  EXPECT_EQ(doc["bans"][0]["line"], 8) << "lines are counted over all files";
  EXPECT_EQ(doc["bans"][1]["address"], c);
  // Three spellings of one IPv6 address add up to three failures, so the last line of all brings
  // the ban.
  EXPECT_EQ(doc["bans"][1]["line"], 15);
  // This is the failure at 10:04:30, half a minute into the ban.
  EXPECT_EQ(doc["while_banned"], 1);
  EXPECT_TRUE(sudo.commands().empty());
  EXPECT_FALSE(file_exists(dir.file("never.db")));
  EXPECT_FALSE(file_exists(dir.file("never")));
}

TEST_F(Scan, AYearTurnKeepsTheWindowAndEveryTimeFormCounts) {
  // The first address fails three times in thirty seconds across midnight; with the wrong year on
  // either syslog line they would lie a year apart. The second address uses three ISO forms: with
  // Z, with no zone, which TZ=UTC settles, and with an offset, where 01:05:20+01:00 is 00:05:20
  // UTC.
  write_file(dir.file("auth.log"),
             failed("Dec 31 23:59:50", "203.0.113.7") + failed("Jan  1 00:00:10", "203.0.113.7") +
                 failed("2027-01-01T00:00:20.123456+00:00", "203.0.113.7") +
                 failed("2027-01-01T00:05:00Z", "198.51.100.2") +
                 failed("2027-01-01 00:05:10", "198.51.100.2") +
                 failed("2027-01-01T01:05:20+01:00", "198.51.100.2"));
  // A file last written on 2 January 2027 puts its December line in 2026 and its January line in
  // 2027.
  dated(dir.file("auth.log"), utc(2027, 1, 2, 0, 0, 0));
  const auto doc = scan({dir.file("auth.log")});
  ASSERT_EQ(doc["bans"].size(), 2u) << doc.dump();
  // The stamp's fraction, .123456, is dropped: ban times are whole seconds.
  EXPECT_EQ(doc["bans"][0]["time"], utc(2027, 1, 1, 0, 0, 20));
  EXPECT_EQ(doc["bans"][1]["time"], utc(2027, 1, 1, 0, 5, 20));
}

TEST_F(Scan, SaysWhatItWouldBanAndWhatNoPatternReadForPeople) {
  write_file(dir.file("auth.log"),
             failed("Dec 30 10:00:00", "203.0.113.7") + failed("Dec 30 10:00:01", "203.0.113.7") +
                 failed("Dec 30 10:00:02", "203.0.113.7") +
                 "Dec 30 10:00:03 gate sshd[79]: error: kex_protocol_error: type 30 seq 1 from "
                 "203.0.113.9 failed\n");
  dated(dir.file("auth.log"), utc(2026, 12, 30, 12, 0, 0));
  // Run without --json, which the fixture's helper would add, to get the text meant for people.
  const auto r = run_program(THORNWALLD, {"--scan", dir.file("auth.log"), "--config", config},
                             {"TZ=UTC"});
  EXPECT_EQ(r.code, 0);
  const std::string& out = r.out;
  EXPECT_THAT(out, HasSubstr("would ban 203.0.113.7 at 2026-12-30 10:00:02 (line 3: Dec 30 "
                             "10:00:02 gate sshd[77]: Failed password for root from 203.0.113.7"));
  EXPECT_THAT(out, HasSubstr("sshd-failed-password"));
  EXPECT_THAT(out, HasSubstr("line 4: Dec 30 10:00:03 gate sshd[79]: error: kex_protocol_error"));
  EXPECT_THAT(out, HasSubstr("lines/s"));
}

TEST_F(Scan, AFileThatCannotBeReadIsSaidAndTheOthersAreStillScanned) {
  write_file(dir.file("auth.log"), failed("Dec 30 10:00:00", "203.0.113.7"));
  // The missing file comes first, so the one line counted proves that the scan went on after it.
  // Status 1 still tells a script that something was not read.
  const auto doc = scan({dir.file("missing.log"), dir.file("auth.log")}, 1);
  EXPECT_EQ(doc["lines"], 1);
  // A second run is needed for the message, since the helper returns only what was parsed from
  // standard output.
  const auto r = run_program(THORNWALLD, {"--scan", dir.file("missing.log"), "--config", config});
  EXPECT_THAT(r.err, HasSubstr("cannot open " + dir.file("missing.log") + ": No such file"));
}

// A repeat offender's second ban is longer, and an attacker moving through one /64 is one attacker.
TEST_F(Scan, RepeatOffendersAndRotatingPrefixesAreBannedAsTheDaemonWould) {
  // Appending keeps the limits SetUp wrote. The new keys belong to the top level because no table
  // has been opened before them.
  std::ofstream(config, std::ios::app) << "ban_growth = 2\nipv6_prefix = 64\n";
  write_file(dir.file("auth.log"),
             failed("Dec 30 10:00:00", "203.0.113.7") + failed("Dec 30 10:00:01", "203.0.113.7") +
                 failed("Dec 30 10:00:02", "203.0.113.7") +   // first ban, 1 min
                 failed("Dec 30 10:05:00", "203.0.113.7") + failed("Dec 30 10:05:01", "203.0.113.7") +
                 failed("Dec 30 10:05:02", "203.0.113.7") +   // second, 2 min
                 failed("Dec 30 10:20:00", "2001:db8:1:2::1") +
                 failed("Dec 30 10:20:01", "2001:db8:1:2:aa::2") +
                 failed("Dec 30 10:20:02", "2001:db8:1:2:bb::3"));
  dated(dir.file("auth.log"), utc(2026, 12, 30, 12, 0, 0));
  const auto doc = scan({dir.file("auth.log")});
  ASSERT_EQ(doc["bans"].size(), 3u) << doc.dump();
  EXPECT_EQ(doc["bans"][0]["offence"], 1);
  EXPECT_EQ(doc["bans"][1]["offence"], 2);
  // Seconds from the ban to its lifting.
  const auto length = [&](int i) {
    return doc["bans"][i]["lifts_at"].get<std::int64_t>() - doc["bans"][i]["time"].get<std::int64_t>();
  };
  // Only the order is checked, as lifting falls on a whole minute: a ban of one minute from
  // 10:00:02 lasts until 10:02:00, which is 118 seconds, and one of two minutes from 10:05:02
  // until 10:08:00, which is 178, not double.
  EXPECT_GT(length(1), length(0));
  // Each of the three addresses failed once, so only their shared prefix reaches the limit, and
  // the prefix is what gets banned.
  EXPECT_EQ(doc["bans"][2]["address"], "2001:db8:1:2::/64");
}

// Each file counts as the watch that follows it (or whose rotated copy it is) counts, with that
// watch's limits; one address's failures in two watches are two windows, its ban is one.
TEST_F(Scan, EachFileCountsWithTheLimitsOfItsWatchAndEachWatchApart) {
  // The two watches set limits on either side of the top-level 3, so a file counted with the wrong
  // limit changes the result. The first sets no ban length and takes the top-level minute; the
  // second's 30 minutes must not leak into it.
  std::ofstream(config, std::ios::app)
      << "\n[[watch]]\nservice = \"sshd\"\nfile = \"" << dir.file("auth.log")
      << "\"\nfail_limit = 2\n\n[[watch]]\nservice = \"sshd\"\nfile = \"" << dir.file("secure")
      << "\"\nfail_limit = 4\nban_minutes = 30\n";
  const std::string a = "203.0.113.7";
  write_file(dir.file("auth.log.1"), failed("Dec 30 10:00:00", a));
  // Under the top-level limit the first address would be banned at 10:00:12, and under auth.log's
  // limit of 2 the second address would be banned as well. With secure's own 4, neither is.
  write_file(dir.file("secure"), failed("Dec 30 10:00:10", a) + failed("Dec 30 10:00:11", a) +
                                     failed("Dec 30 10:00:12", a) +  // three of secure's four
                                     failed("Dec 30 10:00:40", "198.51.100.2") +
                                     failed("Dec 30 10:00:41", "198.51.100.2"));
  write_file(dir.file("auth.log"), failed("Dec 30 10:00:20", a) +  // auth.log's second: ban
                                       failed("Dec 30 10:00:30", a));
  for (const char* f : {"auth.log.1", "secure", "auth.log"}) {
    dated(dir.file(f), utc(2026, 12, 30, 12, 0, 0));
  }
  const auto doc = scan({dir.file("auth.log.1"), dir.file("secure"), dir.file("auth.log")});
  ASSERT_EQ(doc["bans"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["bans"][0]["address"], a);
  // The second failure for auth.log, after the one in its rotated copy at 10:00:00. Secure's three
  // in between add nothing to this window.
  EXPECT_EQ(doc["bans"][0]["time"], utc(2026, 12, 30, 10, 0, 20));
  // One minute from 10:00:20 is 10:01:20, which is carried on to 10:02:00.
  EXPECT_EQ(doc["bans"][0]["lifts_at"], utc(2026, 12, 30, 10, 2, 0))
      << "the top-level minute, to the whole minute after it";
  EXPECT_EQ(doc["while_banned"], 1);
}

// Sweeps fall on whole minutes of the clock, as the daemon's: one address's window is not moved
// by another's line.
TEST_F(Scan, SweepsFallOnWholeMinutesOfTheClockWhateverTheFirstLine) {
  // Opened without append, so this replaces the configuration from SetUp. A window of one minute
  // and a limit of 2 leave the result to whether the first failure has been swept before the
  // second arrives.
  std::ofstream(config) << "ban_minutes = 1\nwindow_minutes = 1\nfail_limit = 2\nban_list = \""
                        << dir.file("never.db") << "\"\nstate_dir = \"" << dir.file("never")
                        << "\"\n";
  // The failures are 75 seconds apart, longer than the window. If sweeps ran each minute from the
  // first line, the extra line at 12:00:10 would put them at 12:01:10 and 12:02:10; the old
  // failure would still stand at 12:02:05 and make a ban.
  const std::string pair = failed("Dec 30 12:00:50", "203.0.113.7") +
                           failed("Dec 30 12:02:05", "203.0.113.7");  // swept at 12:02:00
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"alone", pair},
      {"after another address's line", failed("Dec 30 12:00:10", "198.51.100.2") + pair},
  };
  for (const auto& c : cases) {
    write_file(dir.file("auth.log"), c.text);
    // Writing the file anew has changed its date, so it is set again for each case.
    dated(dir.file("auth.log"), utc(2026, 12, 30, 13, 0, 0));
    const auto doc = scan({dir.file("auth.log")});
    EXPECT_EQ(doc["bans"].size(), 0u) << c.name << ": " << doc.dump();
  }
}

}  // namespace
