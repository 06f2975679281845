#include "patterns/frame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "patterns/stamp.hpp"

namespace {

using quorvan::patterns::frame;
using quorvan::patterns::line_clock;
using quorvan::patterns::split;

// Local time is the host's; each case that needs one sets it (ctest runs each case in a process
// of its own).
void use_zone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

TEST(Frame, EveryLineFormGivesProgramPidAndMessage) {
  struct {
    std::string line, program;
    std::optional<std::uint32_t> pid;
    std::string message;
    bool timed;
  } cases[] = {
      {"Dec 22 19:37:13 host sshd[812]: Invalid user a from 192.0.2.7 port 1", "sshd", 812,
       "Invalid user a from 192.0.2.7 port 1", true},
      {"Jan  2 07:01:09 host sshd[9]: Server listening on :: port 22.", "sshd", 9,
       "Server listening on :: port 22.", true},
      {"Jan  2 07:01:09 host CRON: pam_unix(cron:session): x", "CRON", std::nullopt,
       "pam_unix(cron:session): x", true},
      {"2026-12-22T19:37:13.123456+01:00 host sshd[812]: Accepted x", "sshd", 812, "Accepted x",
       true},
      {"2026-12-22T19:37:13Z host sshd[1]: m", "sshd", 1, "m", true},
      {"2026-12-22 19:37:13 host sshd-session[70]: m", "sshd-session", 70, "m", true},
      {"2026-12-22T19:37:13,5-0530 web1 app: m", "app", std::nullopt, "m", true},
      // An empty message stays one.
      {"Dec 22 19:37:13 host sshd[812]:", "sshd", 812, "", true},
      // sshd -E: no frame, CR LF endings.
      {"Failed password for root from 192.0.2.7 port 1 ssh2\r", "", std::nullopt,
       "Failed password for root from 192.0.2.7 port 1 ssh2", false},
      // sshd -E with a user name's raw line feeds: still one message, framed by nothing in it.
      {"Failed password for invalid user x\nDec 22 19:37:13 host sshd[1]: y from 192.0.2.7 port "
       "1 ssh2\r",
       "", std::nullopt,
       "Failed password for invalid user x\nDec 22 19:37:13 host sshd[1]: y from 192.0.2.7 port "
       "1 ssh2",
       false},
      // A time without a frame keeps the whole line as its message, so that "Failed ..." right
      // after the time is never read as sshd's own message.
      {"Dec 22 19:37:13 Failed password for root from 192.0.2.7 port 1 ssh2", "", std::nullopt,
       "Dec 22 19:37:13 Failed password for root from 192.0.2.7 port 1 ssh2", true},
      // Dovecot's own file (log_path): a time and no host, given whole to the service's head.
      {"Jan 03 01:41:54 imap-login: Info: Login: user=<alice>", "", std::nullopt,
       "Jan 03 01:41:54 imap-login: Info: Login: user=<alice>", true},
      // A host that is an IPv6 address may end in a colon.
      {"Dec 22 19:37:13 2001:db8:: sshd[1]: m", "sshd", 1, "m", true},
      // Not a time: all message.
      {"Dez 22 19:37:13 host sshd[1]: m", "", std::nullopt, "Dez 22 19:37:13 host sshd[1]: m",
       false},
      {"Dec 22 19:37 host sshd[1]: m", "", std::nullopt, "Dec 22 19:37 host sshd[1]: m", false},
      {"2026-12-22T19:37:13+1 host sshd[1]: m", "", std::nullopt,
       "2026-12-22T19:37:13+1 host sshd[1]: m", false},
      {"Dec 22 19:37:13 host sshd[12x]: m", "", std::nullopt, "Dec 22 19:37:13 host sshd[12x]: m",
       true},
      {"", "", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    const auto parts = split(c.line);
    EXPECT_EQ(parts.program, c.program) << c.line;
    EXPECT_EQ(parts.pid, c.pid) << c.line;
    EXPECT_EQ(parts.message, c.message) << c.line;
    EXPECT_EQ(parts.written.month != 0, c.timed) << c.line;
  }
}

TEST(Frame, TimesWithTheirOwnOffsetAreExact) {
  use_zone("Europe/Berlin");  // must not matter for these
  line_clock clock(1797964633);
  struct {
    std::string line;
    std::optional<std::time_t> time;
  } cases[] = {
      {"2026-12-22T19:37:13.123456+01:00 h sshd[1]: m", 1797964633},
      {"2026-12-22T18:37:13Z h sshd[1]: m", 1797964633},
      {"2026-12-22T13:07:13-0530 h sshd[1]: m", 1797964633},
      {"2026-12-22T18:37:13.9z h sshd[1]: m", 1797964633},
      {"2028-02-29T00:00:00Z h sshd[1]: m", 1835395200},
      // Dates that do not exist have no time.
      {"2027-02-29T00:00:00Z h sshd[1]: m", std::nullopt},
      {"2026-13-01T00:00:00Z h sshd[1]: m", std::nullopt},
      {"2026-12-22T24:00:00Z h sshd[1]: m", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.line, clock).time, c.time) << c.line;
}

TEST(Frame, LocalTimesFollowTheZoneAcrossASummerTimeChange) {
  use_zone("Europe/Berlin");
  line_clock clock(1774755000);  // 2026-03-29 03:30 UTC
  // Berlin moves from 02:00 CET to 03:00 CEST: the two lines are one second apart.
  const auto before = frame("Mar 29 01:59:59 h sshd[1]: m", clock).time;
  const auto after = frame("Mar 29 03:00:00 h sshd[1]: m", clock).time;
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*before, 1774745999);  // 00:59:59 UTC
  EXPECT_EQ(*after - *before, 1);
  EXPECT_EQ(frame("2026-03-29 03:00:00 h sshd[1]: m", clock).time, after);
}

TEST(Frame, SyslogYearIsGuessedAndMovesOnAtNewYear) {
  use_zone("UTC");
  struct {
    std::time_t reference;
    std::vector<std::string> lines;
    std::vector<std::time_t> times;
  } cases[] = {
      // Read on 2027-01-05: a December line is last year's, and January follows it.
      {1799107200,
       {"Dec 31 23:59:59 h sshd[1]: m", "Jan  1 00:00:01 h sshd[1]: m",
        "Jan  1 00:00:02 h sshd[1]: m"},
       {1798761599, 1798761601, 1798761602}},
      // Read in the same year: this year; up to a day ahead is still this year (clock skew).
      {1797964633, {"Dec 22 19:37:13 h sshd[1]: m"}, {1797968233}},
      {1797964633, {"Dec 23 18:37:13 h sshd[1]: m"}, {1798051033}},
      // Read in June 2026: a December line is of 2025.
      {1781000000, {"Dec 22 19:37:13 h sshd[1]: m"}, {1797968233 - 365 * 86400}},
      // Lines a little out of order do not move the year.
      {1799107200,
       {"Dec 31 23:59:59 h sshd[1]: m", "Dec 31 23:59:58 h sshd[1]: m"},
       {1798761599, 1798761598}},
  };
  for (const auto& c : cases) {
    line_clock clock(c.reference);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(frame(c.lines[i], clock).time, c.times[i]) << c.reference << " " << c.lines[i];
    }
  }
}

TEST(Frame, AFollowedSourceTakesEachLinesYearFromTheClockWhenItIsRead) {
  // A case is one source, opened at its time; each step the wall clock when a line is read, the
  // line, and the instant it must give.
  struct step {
    std::time_t now;
    std::string line;
    std::optional<std::time_t> time;
  };
  struct {
    const char* what;
    const char* zone;
    std::time_t opened;
    std::vector<step> steps;
  } cases[] = {
      {"opened at 23:59:52 on New Year's Eve: the first line after midnight is of the new year",
       "UTC", 1798761592,
       {{1798761592, "Dec 31 23:59:52 h sshd[1]: m", 1798761592},
        {1798761601, "Jan  1 00:00:01 h sshd[1]: m", 1798761601},
        {1798970400, "Jan  3 10:00:00 h sshd[1]: m", 1798970400}}},
      {"opened in March, quiet until January: this January, not last one's", "UTC", 1773144000,
       {{1773144000, "Mar 10 12:00:00 h sshd[1]: m", 1773144000},
        {1798884000, "Jan  2 10:00:00 h sshd[1]: m", 1798884000}}},
      {"opened in September with nothing read before January", "UTC", 1788249600,
       {{1798884000, "Jan  2 10:00:00 h sshd[1]: m", 1798884000}}},
      {"a backlog read after days down across New Year: December is last year's", "UTC", 1798624800,
       {{1799139600, "Dec 30 10:00:00 h sshd[1]: m", 1798624800},
        {1799139600, "Jan  4 23:00:00 h sshd[1]: m", 1799103600},
        {1799139600, "Dec 30 10:00:00 h sshd[1]: m", 1798624800}}},
      {"up to a day ahead of the clock is this year's (skew); more than a day, last year's", "UTC",
       1797964633,
       {{1797964633, "Dec 23 18:37:13 h sshd[1]: m", 1798051033},
        {1797964633, "Dec 23 18:37:14 h sshd[1]: m", 1766515034}}},
      {"Feb 29 read in a year without one is of the leap year before, or of no year", "UTC", 1835438400,
       {{1862697600, "Feb 29 12:00:00 h sshd[1]: m", 1835438400},
        {1803859200, "Feb 29 12:00:00 h sshd[1]: m", std::nullopt}}},
      {"New Year is the local one: in Berlin it comes an hour before UTC's", "Europe/Berlin",
       1798757000,
       {{1798758005, "Jan  1 00:00:05 h sshd[1]: m", 1798758005},
        {1798758005, "Dec 31 23:59:59 h sshd[1]: m", 1798757999}}},
      {"a year written in the line is the line's own", "UTC", 1788249600,
       {{1799139600, "2026-12-30T10:00:00Z h sshd[1]: m", 1798624800}}},
  };
  for (const auto& c : cases) {
    use_zone(c.zone);
    std::time_t now = c.opened;
    line_clock clock([&now] { return now; });
    for (const step& s : c.steps) {
      now = s.now;
      EXPECT_EQ(frame(s.line, clock).time, s.time) << c.what << ": at " << s.now << ", " << s.line;
    }
  }
}

}  // namespace

namespace {

// Lines of two writers whose times interleave hours, and lines that share a second's text.
TEST(Frame, ASecondsTimeReadOnceAndHoursKeptGiveWhatReadingEachLineGives) {
  use_zone("Europe/Berlin");
  const std::string lines[] = {
      "Dec 22 19:37:13 h sshd[1]: m",
      "Dec 22 19:37:13 h cron[2]: other",
      "Dec 22 19:37:13 h2 sshd[3]: a host of its own",
      "Dec 15 03:00:00 h sshd[1]: a writer a week late",
      "Dec 22 19:37:14 h sshd[1]: m",
      "Dec 15 03:00:01 h sshd[1]: m",
      "Dec 22 19:37:13 h sshd[1]: back a second",
      "Dec 22 19:37:13 no frame after the time",
      "2026-12-22T19:37:13+01:00 h sshd[1]: m",
      "Dec 22 19:37:13 h sshd[1]: m",
      "Dec 32 19:37:13 h sshd[1]: no such day",
      "Dec 22 19:37:13 h sshd[1]: m",
      "Mar 29 02:30:00 h sshd[1]: an hour summer time skips",
      "Dec 22 20:00:00 h sshd[1]: m",
      "Dec 22 21:00:00 h sshd[1]: m",
      "Dec 22 22:00:00 h sshd[1]: m",
      "Dec 22 23:00:00 h sshd[1]: m",
      "Dec 23 00:00:00 h sshd[1]: m",
      "Dec 23 01:00:00 h sshd[1]: m",
      "Dec 23 02:00:00 h sshd[1]: m",
      "Dec 23 03:00:00 h sshd[1]: m",
      "Dec 22 19:37:13 h sshd[1]: the first hour again, nine hours on",
  };
  // A followed source's clock: each line's instant depends on the line and the wall clock alone.
  const line_clock::wall_clock now = [] { return std::time_t{1797964633}; };
  quorvan::patterns::stamp_memo memo;
  line_clock kept(now);
  for (const auto& line : lines) {
    const auto once = split(line, memo);
    const auto alone = split(line);
    EXPECT_EQ(once.written.month, alone.written.month) << line;
    EXPECT_EQ(once.written.day, alone.written.day) << line;
    EXPECT_EQ(once.written.hour * 3600 + once.written.minute * 60 + once.written.second,
              alone.written.hour * 3600 + alone.written.minute * 60 + alone.written.second)
        << line;
    EXPECT_EQ(once.host, alone.host) << line;
    EXPECT_EQ(once.program, alone.program) << line;
    EXPECT_EQ(once.message, alone.message) << line;
    line_clock fresh(now);
    EXPECT_EQ(frame(line, kept).time, frame(line, fresh).time) << line;
  }
}

}  // namespace
