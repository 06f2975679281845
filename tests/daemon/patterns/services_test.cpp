// The built-in services beyond sshd against the lines their real Debian 12 servers wrote
// (fixtures/, recorded by fixtures/record.sh): each line alone with the address and the tries it
// must give, whole recorded sessions with the total per address, and the lines a client could
// shape to plant another address.
#include "patterns/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "patterns/frame.hpp"
#include "patterns/patterns.hpp"
#include "patterns/recogniser.hpp"
#include "outcome_names.hpp"

namespace {

using quorvan::patterns::frame;
using quorvan::patterns::line_clock;
using quorvan::patterns::make_recogniser;
using quorvan::patterns::match;
using quorvan::patterns::outcome;
using quorvan::patterns::recogniser;

using thornwall_tests::name_of;

std::unique_ptr<recogniser> fresh(const std::string& service) {
  std::vector<std::string> problems;
  auto r = make_recogniser(service, {}, problems);
  EXPECT_TRUE(r) << service << ": " << (problems.empty() ? "" : problems.front());
  return r;
}

// A line as a file holds it (framed here), or a journal entry's _COMM and MESSAGE.
struct one_line {
  std::string program;  // "file" for a file's line; else the journal's _COMM
  std::string text;
  outcome what;
  std::string address = "";
  unsigned attempts = 1;
  std::string pattern = "";
};

match read(recogniser& r, const one_line& c) {
  if (c.program != "file") return r.classify(c.program, c.text);
  line_clock clock(1798184000);
  const auto f = frame(c.text, clock);
  return r.classify(f.program, f.message);
}

void expect_each(const std::string& service, const std::vector<one_line>& cases) {
  for (const auto& c : cases) {
    auto r = fresh(service);
    if (!r) return;
    const match m = read(*r, c);
    EXPECT_STREQ(name_of(m.what), name_of(c.what)) << service << ": " << c.text;
    if (c.what != outcome::counted) {
      continue;
    }
    EXPECT_EQ(m.address, c.address) << c.text;
    EXPECT_EQ(m.attempts, c.attempts) << c.text;
    if (!c.pattern.empty()) {
      EXPECT_EQ(m.pattern, c.pattern) << c.text;
    }
  }
}

std::string fixture(const std::string& name) {
  return std::string(THORNWALL_PATTERN_FIXTURES) + "/" + name;
}

// Tries per address over a whole recording, as one source reads it.
using totals = std::map<std::string, unsigned>;

totals count_file(const std::string& service, const std::string& name) {
  auto r = fresh(service);
  std::ifstream in(fixture(name));
  EXPECT_TRUE(in) << fixture(name);
  totals out;
  line_clock clock(1798184000);
  for (std::string line; std::getline(in, line);) {
    const auto f = frame(line, clock);
    const match m = r->classify(f.program, f.message);
    if (m.what == outcome::counted) out[m.address] += m.attempts;
  }
  return out;
}

// The sink's records (tests/e2e/syslog_sink.py): what journald keeps of each datagram. Every
// line of the mail servers' sessions is one the service knows: none is left unmatched.
totals count_journal(const std::string& service, const std::string& name) {
  auto r = fresh(service);
  std::ifstream in(fixture(name));
  EXPECT_TRUE(in) << fixture(name);
  totals out;
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    if (!entry.contains("message")) continue;
    const match m = r->classify(entry["comm"].get<std::string>(),
                                entry["message"].get<std::string>());
    EXPECT_NE(m.what, outcome::unmatched) << name << ": " << entry["message"];
    if (m.what == outcome::counted) out[m.address] += m.attempts;
  }
  return out;
}

TEST(NginxAuth, RecordedLinesGiveTheClientAndOneTryEach) {
  const std::string at = R"(, server: thornwall-e2e, request: "GET / HTTP/1.1", host: "192.0.2.1:8081")";
  const std::string file = R"(/tmp/thornwall-record.SatSU0/nginx/htpasswd)";
  expect_each("nginx-auth", {
      {"file", R"(2026/12/25 07:42:05 [error] 31939#31939: *2 user "alice": password mismatch, client: 192.0.2.2)" + at,
       outcome::counted, "192.0.2.2", 1, "nginx-password-mismatch"},
      {"file", R"(2026/12/25 07:42:05 [error] 31939#31939: *3 user "nosuch" was not found in ")" + file + R"(", client: 192.0.2.2)" + at,
       outcome::counted, "192.0.2.2", 1, "nginx-user-not-found"},
      {"file", R"(2026/12/25 07:42:05 [error] 31939#31939: *14 user "alice": password mismatch, client: 2001:db8:7477::2, server: thornwall-e2e, request: "GET / HTTP/1.1", host: "[2001:db8:7477::1]:8081")",
       outcome::counted, "2001:db8:7477::2"},
      // Names as nginx writes them: quotes, backslashes, tabs and control bytes as sent.
      {"file", R"(2026/12/25 07:42:05 [error] 31939#31939: *6 user "evil", client" was not found in ")" + file + R"(", client: 192.0.2.2)" + at,
       outcome::counted, "192.0.2.2"},
      {"file", R"(2026/12/25 07:42:05 [error] 31939#31939: *7 user "q\"uote" was not found in ")" + file + R"(", client: 192.0.2.2)" + at,
       outcome::counted, "192.0.2.2"},
      {"file", "2026/12/25 07:42:05 [error] 31939#31939: *8 user \"tab\there\x01\" was not found in \"" + file + "\", client: 192.0.2.2" + at,
       outcome::counted, "192.0.2.2"},
      // The server's other errors, and a successful login, which writes nothing.
      {"file", R"(2026/12/25 07:42:05 [error] 31939#31939: *10 open() "/tmp/thornwall-record.SatSU0/nginx/www/missing.html" failed (2: No such file or directory), client: 192.0.2.2, server: thornwall-e2e, request: "GET /missing.html HTTP/1.1", host: "192.0.2.1:8081")",
       outcome::unmatched},
      {"file", R"(2026/12/25 07:41:00 [notice] 31938#31938: signal process started)", outcome::benign},
      // Sent to syslog (error_log syslog:server=unix:...), nginx keeps its own frame inside.
      {"file", R"(Dec 25 08:16:55 vm nginx: 2026/12/25 08:16:55 [error] 9347#9347: *1 user "alice": password mismatch, client: 127.0.0.1, server: thornwall-e2e, request: "GET / HTTP/1.1", host: "127.0.0.1:8081")",
       outcome::counted, "127.0.0.1"},
      // Not nginx's frame at all: another program's line.
      {"file", R"(Dec 25 07:42:05 host sshd[812]: Failed password for root from 192.0.2.7 port 22 ssh2)",
       outcome::not_service},
  });
}

TEST(NginxAuth, ANameCannotPlantTheAddress) {
  // nginx ends a basic-auth name at its first colon, so these are not lines nginx writes; they
  // must still never count against the planted address.
  const std::string head = "2026/12/25 07:42:05 [error] 31939#31939: *6 ";
  for (const std::string& line : {
           head + R"(user "evil", client: 203.0.113.9, server: x" was not found in "/etc/nginx/htpasswd", client: 192.0.2.2, server: thornwall-e2e, request: "GET / HTTP/1.1", host: "h")",
           head + R"(user "evil", client: 203.0.113.9, server: x": password mismatch, client: 192.0.2.2, server: thornwall-e2e, request: "GET / HTTP/1.1", host: "h")",
       }) {
    auto r = fresh("nginx-auth");
    line_clock clock(1798184000);
    const auto f = frame(line, clock);
    const match m = r->classify(f.program, f.message);
    EXPECT_NE(m.address, "203.0.113.9") << line;
    EXPECT_NE(m.what, outcome::counted) << line;
  }
  // The request and host fields after the real address are the client's too.
  expect_each("nginx-auth", {
      {"file", R"(2026/12/25 07:42:05 [error] 31939#31939: *2 user "alice": password mismatch, client: 192.0.2.2, server: thornwall-e2e, request: "GET /", client: 203.0.113.9, server: x HTTP/1.1", host: ", client: 203.0.113.9, server: ")",
       outcome::counted, "192.0.2.2"},
  });
}

TEST(NginxAuth, TheLineKeepsItsOwnTime) {
  auto r = fresh("nginx-auth");
  const match m = r->classify("", R"(2026/12/25 07:42:05 [error] 31939#31939: *2 user "alice": password mismatch, client: 192.0.2.2, server: s, request: "GET / HTTP/1.1", host: "h")");
  ASSERT_EQ(m.what, outcome::counted);
  EXPECT_EQ(m.written.year, 2026);
  EXPECT_EQ(m.written.month, 12);
  EXPECT_EQ(m.written.day, 25);
  EXPECT_EQ(m.written.hour * 10000 + m.written.minute * 100 + m.written.second, 74205);
  EXPECT_FALSE(m.written.utc_offset);  // local time
}

TEST(ApacheAuth, RecordedLinesGiveTheClientAndOneTryEach) {
  const std::string v4 = "[Fri Dec 25 07:42:05.514615 2026] [auth_basic:error] [pid 31974:tid 31979] [client 192.0.2.2:47700] ";
  expect_each("apache-auth", {
      {"file", v4 + R"(AH01617: user alice: authentication failure for "/": Password Mismatch)",
       outcome::counted, "192.0.2.2", 1, "apache-password-mismatch"},
      {"file", v4 + "AH01618: user nosuch not found: /", outcome::counted, "192.0.2.2", 1,
       "apache-user-not-found"},
      {"file", "[Fri Dec 25 07:42:05.602397 2026] [auth_basic:error] [pid 31974:tid 32048] [client 2001:db8:7477::2:56448] AH01617: user alice: authentication failure for \"/\": Password Mismatch",
       outcome::counted, "2001:db8:7477::2"},
      // Apache escapes control bytes and backslashes in the name, not quotes.
      {"file", v4 + R"(AH01618: user evil", client not found: /)", outcome::counted, "192.0.2.2"},
      {"file", v4 + R"(AH01618: user q\\"uote not found: /)", outcome::counted, "192.0.2.2"},
      {"file", v4 + R"(AH01618: user tab\there\x01 not found: /)", outcome::counted, "192.0.2.2"},
      {"file", v4 + "AH01618: user  not found: /", outcome::counted, "192.0.2.2"},  // bad base64
      {"file", v4 + R"(AH01617: user alice: authentication failure for "/": Password Mismatch, referer: http://203.0.113.9/)",
       outcome::counted, "192.0.2.2"},
      // Prefork writes no thread id.
      {"file", "[Fri Dec 25 07:42:05.514615 2026] [auth_basic:error] [pid 31974] [client 192.0.2.2:47700] AH01618: user x not found: /",
       outcome::counted, "192.0.2.2"},
      // A header of another scheme is no guess; the server's own notices count nothing.
      {"file", v4 + "AH01614: client used wrong authentication scheme: /", outcome::benign},
      {"file", "[Fri Dec 25 07:42:05.425707 2026] [mpm_event:notice] [pid 31970:tid 31970] AH00489: Apache/2.4.72 (Debian) configured -- resuming normal operations",
       outcome::benign},
      // A name planted after the client field changes nothing: the address stands first.
      {"file", v4 + R"(AH01618: user x [client 203.0.113.9:1] not found: /)", outcome::counted,
       "192.0.2.2"},
  });
}

TEST(PostfixSasl, RecordedLinesGiveTheClientAndOneTryEach) {
  expect_each("postfix-sasl", {
      {"file", "Dec 25 07:50:48 mx postfix/smtpd[22537]: warning: unknown[192.0.2.2]: SASL LOGIN authentication failed: (reason unavailable), sasl_username=alice",
       outcome::counted, "192.0.2.2", 1, "postfix-sasl-failed"},
      {"file", "Dec 25 07:50:50 mx postfix/smtpd[22537]: warning: unknown[192.0.2.2]: SASL PLAIN authentication failed: (reason unavailable), sasl_username=alice",
       outcome::counted, "192.0.2.2"},
      {"file", "2026-12-25T07:51:59.123456+00:00 mx postfix/submission/smtpd[22537]: warning: unknown[2001:db8:7477::2]: SASL LOGIN authentication failed: (reason unavailable), sasl_username=alice",
       outcome::counted, "2001:db8:7477::2"},
      {"smtpd", "warning: unknown[2001:db8:7477::2]: SASL LOGIN authentication failed: (reason unavailable), sasl_username=nosuch",
       outcome::counted, "2001:db8:7477::2"},
      {"smtpd", "warning: mail.example.org[192.0.2.2]: SASL PLAIN authentication failed: UGFzc3dvcmQ6",
       outcome::counted, "192.0.2.2"},
      // The client's own user name trying to look like a second line.
      {"smtpd", "warning: unknown[192.0.2.2]: SASL PLAIN authentication failed: (reason unavailable), sasl_username=evil[203.0.113.9]: SASL LOGIN authentication failed",
       outcome::counted, "192.0.2.2"},
      // Postfix's own trouble, the session's other lines, another program.
      {"smtpd", "warning: unknown[192.0.2.2]: SASL LOGIN authentication failed: Connection lost to authentication server",
       outcome::benign},
      {"smtpd", "connect from unknown[192.0.2.2]", outcome::benign},
      {"smtpd", "disconnect from unknown[192.0.2.2] ehlo=1 auth=0/1 quit=1 commands=2/3", outcome::benign},
      {"file", "Dec 25 07:49:55 mx postfix/smtpd[22537]: warning: connect #1 to subsystem /var/spool/postfix/private/proxymap: No such file or directory",
       outcome::benign},
      {"file", "Dec 25 07:50:48 mx dovecot: auth: passwd-file(alice,192.0.2.2): Password mismatch",
       outcome::not_service},
  });
}

TEST(Dovecot, RecordedLinesGiveTheClientAndEachTheirTries) {
  expect_each("dovecot", {
      {"log", "imap-login: Disconnected: Aborted login by logging out (auth failed, 3 attempts in 14 secs): user=<alice>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<c3rnkXBjrKvAAAIC>",
       outcome::counted, "192.0.2.2", 3, "dovecot-auth-failed"},
      {"log", "pop3-login: Disconnected: Aborted login by logging out (auth failed, 1 attempts in 2 secs): user=<nosuch>, method=PLAIN, rip=2001:db8:7477::2, lip=2001:db8:7477::1, session=<+L4FmXBjPqEgAQ24dHcAAAAAAAAAAAAC>",
       outcome::counted, "2001:db8:7477::2", 1},
      {"file", "2026-12-25T07:45:21.000000+00:00 mail dovecot: pop3-login: Disconnected: Aborted login by logging out (auth failed, 2 attempts in 4 secs): user=<alice>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<Sg2RlHBjZJrAAAIC>",
       outcome::counted, "192.0.2.2", 2},
      {"log", "imap-login: Disconnected: Connection closed (auth failed, 1 attempts in 10 secs): user=<alice>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, TLS, session=<4KgRk3BjDIfAAAIC>",
       outcome::counted, "192.0.2.2", 1},
      // The name is the client's and unescaped: the real rip= is the last one.
      {"log", "imap-login: Disconnected: Connection closed (auth failed, 1 attempts in 10 secs): user=<evil>, method=PLAIN, rip=203.0.113.9, lip=192.0.2.1>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<4KgRk3BjDIfAAAIC>",
       outcome::counted, "192.0.2.2", 1},
      {"log", "imap-login: Disconnected: Connection closed (auth failed, 1 attempts in 10 secs): user=<x>, method=PLAIN, rip=203.0.113.9, lip=1.2.3.4, session=<abc>>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<4KgRk3BjDIfAAAIC>",
       outcome::counted, "192.0.2.2", 1},
      {"log", "imap-login: Disconnected: Connection closed (auth failed, 1 attempts in 32 secs): user=<ev?il>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<sopW3XBjSKbAAAIC>",
       outcome::counted, "192.0.2.2", 1},
      {"log", "imap-login: Disconnected: Connection closed (auth failed, 1 attempts in 32 secs): user=<ev\nil>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<sopW3XBjSKbAAAIC>",
       outcome::counted, "192.0.2.2", 1},
      // The auth process's line of each try (auth_verbose): the summary above counts them.
      {"log", "auth: passwd-file(alice,192.0.2.2,<lY96mnBjTMTAAAIC>): Password mismatch", outcome::duplicate},
      {"log", "auth: passwd-file(nosuch,2001:db8:7477::2,<TJaenXBjbukgAQ24dHcAAAAAAAAAAAAC>): unknown user", outcome::duplicate},
      {"log", "auth: plain(?,192.0.2.2): Username character disallowed by auth_username_chars: 0x5b (username: evil[203.0.113.9]: SASL LOGIN authentication failed)", outcome::duplicate},
      // With PAM as passdb (Debian's default), the auth worker's and pam_unix's lines too.
      {"log", "auth-worker(3910): conn unix:auth-worker (pid=3885,uid=104): auth-worker<1>: pam(alice,192.0.2.2,<Miy3O3Fj+pLAAAIC>): pam_authenticate() failed: Authentication failure (Password mismatch?)", outcome::duplicate},
      {"auth", "pam_unix(dovecot:auth): authentication failure; logname= uid=0 euid=0 tty=dovecot ruser=alice rhost=192.0.2.2 ", outcome::duplicate},
      {"auth", "pam_unix(dovecot:auth): check pass; user unknown", outcome::duplicate},
      // Logins, probes that never tried, sessions, the master's own lines.
      {"log", "imap-login: Login: user=<alice>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, mpid=25958, session=<MIuqk3BjOJvAAAIC>", outcome::benign},
      {"log", "imap-login: Disconnected: Aborted login by logging out (no auth attempts in 0 secs): user=<>, rip=192.0.2.2, lip=192.0.2.1, session=<+d6PlHBjotjAAAIC>", outcome::benign},
      {"log", "imap-login: Disconnected: Connection closed (disconnected before auth was ready, waited 0 secs): user=<>, rip=127.0.0.1, lip=127.0.0.1, secured, session=<hdmMf3BjDI1/AAAB>", outcome::benign},
      {"log", "pop3(alice)<3545><rUwkmXBj+pEgAQ24dHcAAAAAAAAAAAAC>: Disconnected: Logged out top=0/0, retr=0/0, del=0/0, size=0", outcome::benign},
      {"dovecot", "master: Dovecot v2.3.19.1 (9b53102964) starting up for imap, pop3 (core dumps disabled)", outcome::benign},
      {"smtpd", "warning: unknown[192.0.2.2]: SASL LOGIN authentication failed: (reason unavailable), sasl_username=alice", outcome::not_service},
      // Counts that are no number the server writes.
      {"log", "imap-login: Disconnected: Connection closed (auth failed, 0 attempts in 1 secs): user=<a>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1", outcome::unmatched},
      {"log", "imap-login: Disconnected: Connection closed (auth failed, 99999999 attempts in 1 secs): user=<a>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1", outcome::unmatched},
  });
}

// Dovecot with log_path set writes its own file (fixtures/dovecot-log_path.log, recorded from
// Dovecot 2.3.19.1 under its default log_timestamp): no host, no "dovecot:" tag, a level on each
// line, the day always in two digits.
TEST(Dovecot, ItsOwnLogFileIsReadLineByLine) {
  expect_each("dovecot", {
      {"file", "Jan 03 01:41:54 imap-login: Info: Disconnected: Aborted login by logging out (auth failed, 3 attempts in 14 secs): user=<alice>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<IWJ/eSBkmu3AAAIC>",
       outcome::counted, "192.0.2.2", 3, "dovecot-auth-failed"},
      {"file", "Jan 03 01:42:27 imap-login: Info: Disconnected: Connection closed (auth failed, 1 attempts in 27 secs): user=<evil>, method=PLAIN, rip=203.0.113.9, lip=192.0.2.1>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<ExqxeiBkSJvAAAIC>",
       outcome::counted, "192.0.2.2", 1},
      {"file", "Jan 03 01:42:50 pop3-login: Info: Disconnected: Aborted login by logging out (auth failed, 2 attempts in 8 secs): user=<alice>, method=PLAIN, rip=2001:db8:7477::2, lip=2001:db8:7477::1, session=<PN8zfSBkVNEgAQ24dHcAAAAAAAAAAAAC>",
       outcome::counted, "2001:db8:7477::2", 2},
      // A successful login and its session count nothing, nor the master's own lines.
      {"file", "Jan 03 01:42:42 imap-login: Info: Login: user=<alice>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, mpid=20714, session=<QKhNfCBkNsbAAAIC>",
       outcome::benign},
      {"file", "Jan 03 01:42:42 imap(alice)<20714><QKhNfCBkNsbAAAIC>: Info: Disconnected: Logged out in=12 out=477 deleted=0 expunged=0 trashed=0 hdr_count=0 hdr_bytes=0 body_count=0 body_bytes=0",
       outcome::benign},
      {"file", "Jan 03 01:41:40 master: Info: Dovecot v2.3.19.1 (9b53102964) starting up for imap, pop3 (core dumps disabled)",
       outcome::benign},
      {"file", "Jan 03 01:43:04 master: Warning: Killed with signal 15 (by pid=32673 uid=0 code=kill)",
       outcome::benign},
      // A time and no "process: Level: " after it is no line of Dovecot's.
      {"file", "Jan 03 01:41:54 Failed password for root from 192.0.2.7 port 22 ssh2",
       outcome::not_service},
  });
  // The whole recording: IMAP 3+1+1+1 from 192.0.2.2, POP3 2+1 from 2001:db8:7477::2, the planted
  // 203.0.113.9 never; and every line is one the service knows.
  const totals imap_and_pop3 = {{"192.0.2.2", 6}, {"2001:db8:7477::2", 3}};
  EXPECT_EQ(count_file("dovecot", "dovecot-log_path.log"), imap_and_pop3);
  auto r = fresh("dovecot");
  std::ifstream in(fixture("dovecot-log_path.log"));
  line_clock clock(1798184000);
  for (std::string line; std::getline(in, line);) {
    const auto f = frame(line, clock);
    EXPECT_NE(r->classify(f.program, f.message).what, outcome::unmatched) << line;
  }
}

TEST(Dovecot, ItsOwnLogFilesTimeIsLocalAndTakesTheYearOfTheClock) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::time_t now = 1798941600;  // 2027-01-03 02:00 UTC
  line_clock clock([&now] { return now; });
  EXPECT_EQ(frame("Jan 03 01:41:54 imap-login: Info: Login: user=<alice>", clock).time,
            1798940514);
  EXPECT_EQ(frame("Dec 31 23:59:00 imap-login: Info: Login: user=<alice>", clock).time,
            1798761540)
      << "December read in January is last year's";
}

// Whole recorded sessions (record.sh's provoke.py): per family, nginx and Apache saw 6 and 8
// failed requests; Postfix 4 failed AUTHs; Dovecot 3+1+1+1 IMAP (the last a name with a line
// feed, which Dovecot writes as "?") and 2+1 POP3 tries. The planted
// 203.0.113.9 never counts, nor the successful logins.
TEST(RecordedSessions, EachServiceCountsEveryFailedTryOnce) {
  const totals web6 = {{"192.0.2.2", 6}, {"2001:db8:7477::2", 6}};
  const totals web8 = {{"192.0.2.2", 8}, {"2001:db8:7477::2", 8}};
  const totals mail4 = {{"192.0.2.2", 4}, {"2001:db8:7477::2", 4}};
  const totals mail9 = {{"192.0.2.2", 9}, {"2001:db8:7477::2", 9}};
  EXPECT_EQ(count_file("nginx-auth", "nginx-auth.log"), web6);
  EXPECT_EQ(count_file("apache-auth", "apache-auth.log"), web8);
  EXPECT_EQ(count_file("postfix-sasl", "postfix-maillog.log"), mail4);
  EXPECT_EQ(count_journal("postfix-sasl", "postfix.jsonl"), mail4);
  EXPECT_EQ(count_journal("dovecot", "dovecot.jsonl"), mail9);
  // With auth_verbose, the auth process's lines of IMAP (v4), POP3 (v6) and SMTP count nothing more.
  const totals verbose = {{"192.0.2.2", 6}, {"2001:db8:7477::2", 3}};
  EXPECT_EQ(count_journal("dovecot", "dovecot-verbose.jsonl"), verbose);
  // And with PAM as a second passdb: POP3's 2+1 tries, each logged three times more.
  const totals pam = {{"192.0.2.2", 3}};
  EXPECT_EQ(count_journal("dovecot", "dovecot-pam.jsonl"), pam);
}

TEST(BuiltinServices, AreKnownAndListedWithAnExampleThatTheirPatternsCount) {
  for (const char* name : {"sshd", "nginx-auth", "apache-auth", "postfix-sasl", "dovecot"}) {
    EXPECT_TRUE(quorvan::patterns::is_builtin(name)) << name;
    EXPECT_FALSE(quorvan::patterns::describe(name, {}).empty()) << name;
  }
  // Each table's example is a line its own row reads.
  for (const auto* s : quorvan::patterns::table_services()) {
    for (const auto& row : s->rows) {
      if (row.example.empty()) continue;
      auto r = fresh(std::string(s->name));
      // nginx's and Apache's examples are lines of their own files; the mail servers' are the
      // messages they send to syslog.
      const std::string_view first = s->programs.front();
      const match m = r->classify(first == "postfix/"  ? "smtpd"
                                  : first == "dovecot" ? "log"
                                  : s->frame           ? ""
                                                       : "log",
                                  row.example);
      EXPECT_EQ(m.pattern, row.id) << row.example;
    }
  }
}

}  // namespace
