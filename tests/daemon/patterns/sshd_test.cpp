/*
 * Feeds sshd log messages to the recogniser and checks the outcome it gives and, where it matters,
 * the address, port and pattern id. A message goes either through frame, which splits a raw log
 * line into program and message, or straight to classify or classify_at with the program named by
 * the caller. The recogniser keeps state between calls: a counted failed try leaves its address
 * and port remembered, so the closing line of that connection is then a duplicate rather than a
 * second count. Tests of single lines therefore build a new recogniser for each message, while
 * tests of whole connections feed one recogniser in log order. The later tests cover how long that
 * memory lasts, how it passes to a successor, and malformed or huge input.
 */
#include "patterns/sshd.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patterns/connection.hpp"
#include "patterns/frame.hpp"
#include "patterns/recogniser.hpp"
#include "outcome_names.hpp"

namespace {

using quorvan::patterns::frame;
using quorvan::patterns::line_clock;
using quorvan::patterns::make_sshd_recogniser;
using quorvan::patterns::match;
using quorvan::patterns::outcome;
using quorvan::patterns::recogniser;

using thornwall_tests::name_of;

// The ways one sshd message reaches the daemon.
enum class form { syslog, high_precision, journal, bare };
// The table-driven tests loop over this array, so a form left out of it is not tested by them. A
// new form also needs its case in name_of and in read, where a missing case would frame an empty
// line.
const form every_form[] = {form::syslog, form::high_precision, form::journal, form::bare};
// Overloads the name_of imported for outcomes, so failure messages can print both kinds of value
// through one name.
const char* name_of(form f) {
  switch (f) {
    case form::syslog:
      return "syslog file";
    case form::high_precision:
      return "rsyslog high precision";
    case form::journal:
      return "journal MESSAGE";
    case form::bare:
      return "sshd -E";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler that checks enum switches point at a forgotten form.
  return "?";
}

// Reads one message as it stands in the given form, with the source's clock and recogniser.
match read(recogniser& r, line_clock& clock, form f, const std::string& message) {
  // Stays empty in the journal form, which returns early. The other forms fill it with a complete
  // raw line and share the framing step below.
  std::string line;
  switch (f) {
    case form::syslog:
      line = "Dec 22 19:37:13 host sshd[812]: " + message;
      break;
    case form::high_precision:
      line = "2026-12-22T19:37:13.123456+01:00 host sshd[812]: " + message;
      break;
    case form::journal:
      // The journal hands over program and message separately, so nothing is framed and the clock
      // is not used.
      return r.classify("sshd", message);
    case form::bare:
      // This form has no time, host or program in front of the message. The trailing carriage
      // return is part of the input on purpose: patterns that must match up to the end of the
      // message have to give the same result here as in the other forms.
      line = message + "\r";
      break;
  }
  // The clock is passed in by the caller, so one clock can serve all lines of a source in turn.
  const auto framed = frame(line, clock);
  return r.classify(framed.program, framed.message);
}

// One row of a table. Empty or unset expectations mean "not compared", with one exception: a
// counted row has its address compared in any case, so it must name one.
struct one_line {
  std::string message;
  outcome what;
  std::string address;  // "" when none is expected
  std::string pattern = "";
  std::optional<std::uint16_t> port = std::nullopt;  // checked when set
};

// Each message alone, as the first line a fresh source reads, in every form.
void expect_each(const std::vector<one_line>& cases) {
  for (const auto& c : cases) {
    for (form f : every_form) {
      auto r = make_sshd_recogniser();
      line_clock clock(1797964633);
      const match m = read(*r, clock, f, c.message);
      // The outcomes are compared by name so that a failure prints words instead of raw enum
      // values.
      EXPECT_STREQ(name_of(m.what), name_of(c.what)) << name_of(f) << ": " << c.message;
      // For a row that is not counted and gives no address, whatever address the match carries is
      // left unchecked. The junk test below is stricter and demands an empty one.
      if (c.what == outcome::counted || !c.address.empty()) {
        EXPECT_EQ(m.address, c.address) << name_of(f) << ": " << c.message;
      }
      if (!c.pattern.empty()) {
        EXPECT_EQ(m.pattern, c.pattern) << name_of(f) << ": " << c.message;
      }
      if (c.port) {
        EXPECT_EQ(m.port, c.port) << name_of(f) << ": " << c.message;
      }
    }
  }
}

TEST(Sshd, RealLinesGiveTheirAddressAndWhetherTheyCount) {
  expect_each({
      {"Failed password for root from 192.0.2.7 port 52114 ssh2", outcome::counted, "192.0.2.7",
       "sshd-failed-password"},
      {"Failed password for invalid user admin from 2001:DB8::1 port 52114 ssh2", outcome::counted,
       "2001:db8::1", "sshd-failed-password"},
      {"Failed password for root from ::ffff:192.0.2.7 port 22 ssh2", outcome::counted,
       "192.0.2.7"},
      {"Failed password for invalid user deploy user from 198.51.100.4 port 40022 ssh2",
       outcome::counted, "198.51.100.4"},
      {"Failed keyboard-interactive/pam for invalid user oracle from 203.0.113.9 port 3345 ssh2",
       outcome::counted, "203.0.113.9", "sshd-failed-keyboard-interactive"},
      {"Failed publickey for root from 198.51.100.4 port 40022 ssh2: RSA "
       "SHA256:Xx5E3JE0lKnVWZ+7eKkqUPUvEsdlVWsXNBjkGnCrq2U",
       outcome::counted, "198.51.100.4", "sshd-failed-publickey"},
      {"Failed publickey for git from 2001:db8:0:0::9 port 40022 ssh2: ED25519-CERT "
       "SHA256:2aS0ZuDWo6mG1Ffs8fDMvSnMvJVOWvnpXn0m/4gSQhU ID ci@example (serial 7) CA ED25519 "
       "SHA256:b8jX2LrwvCL7qU+ZBYhN2EO7DxVh7bNoV9dZ0sH1OVo",
       outcome::counted, "2001:db8::9"},
      {"Failed hostbased for alice from 198.51.100.4 port 40022 ssh2: ECDSA "
       "SHA256:pBCQ7Fu1ZQ0E6iFSQ6F4dX9v2Qw3ZbzKk0cG6lXl8bY, client user \"alice\", client host "
       "\"ws1\"",
       outcome::counted, "198.51.100.4", "sshd-failed-hostbased"},
      {"banner exchange: Connection from 192.0.2.7 port 52114: invalid format", outcome::counted,
       "192.0.2.7", "sshd-bad-banner"},
      {"Unable to negotiate with 192.0.2.7 port 52114: no matching key exchange method found. "
       "Their offer: diffie-hellman-group1-sha1 [preauth]",
       outcome::counted, "192.0.2.7", "sshd-no-matching-algorithm"},
      {"fatal: Timeout before authentication for 192.0.2.7 port 52114", outcome::counted,
       "192.0.2.7", "sshd-timeout-preauth"},
      // A closing line of a connection that counted nothing yet counts once.
      {"Connection closed by invalid user admin 192.0.2.7 port 52114 [preauth]", outcome::counted,
       "192.0.2.7", "sshd-closed-preauth"},
      {"Connection closed by authenticating user root 2001:db8::1 port 52114 [preauth]",
       outcome::counted, "2001:db8::1"},
      {"Connection reset by invalid user admin 192.0.2.7 port 52114 [preauth]", outcome::counted,
       "192.0.2.7"},
      {"Disconnected from invalid user admin 192.0.2.7 port 52114 [preauth]", outcome::counted,
       "192.0.2.7"},
      {"Disconnecting invalid user admin 192.0.2.7 port 52114: Too many authentication failures "
       "[preauth]",
       outcome::counted, "192.0.2.7"},
      // Lines of an attempt that another line counts.
      {"Failed none for invalid user test from 192.0.2.7 port 52114 ssh2", outcome::duplicate, "",
       "sshd-failed-none", 52114},
      {"Invalid user admin from 192.0.2.7 port 52114", outcome::duplicate, "", "sshd-invalid-user"},
      {"error: maximum authentication attempts exceeded for root from 192.0.2.7 port 52114 ssh2 "
       "[preauth]",
       outcome::duplicate, ""},
      {"Could not get shadow information for NOUSER", outcome::duplicate, ""},
      {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=192.0.2.7  user=root",
       outcome::duplicate, "", "sshd-pam-failure"},
      {"PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=192.0.2.7  user=root",
       outcome::duplicate, ""},
      {"error: PAM: Authentication failure for illegal user x from 192.0.2.7", outcome::duplicate,
       ""},
      // Normal work.
      {"Accepted publickey for alice from 192.0.2.7 port 52114 ssh2: ED25519 "
       "SHA256:2aS0ZuDWo6mG1Ffs8fDMvSnMvJVOWvnpXn0m/4gSQhU",
       outcome::benign, ""},
      {"Accepted password for alice from 192.0.2.7 port 52114 ssh2", outcome::benign, ""},
      {"pam_unix(sshd:session): session opened for user alice(uid=1000) by (uid=0)",
       outcome::benign, ""},
      {"pam_unix(sshd:auth): check pass; user unknown", outcome::benign, ""},
      {"Received disconnect from 192.0.2.7 port 52114:11: disconnected by user", outcome::benign,
       ""},
      {"Disconnected from user alice 192.0.2.7 port 52114", outcome::benign, ""},
      {"Connection closed by 192.0.2.7 port 52114 [preauth]", outcome::benign, ""},
      {"Connection reset by 192.0.2.7 port 52114", outcome::benign, ""},
      {"Server listening on 0.0.0.0 port 22.", outcome::benign, ""},
      {"error: kex_exchange_identification: Connection closed by remote host", outcome::benign, ""},
      {"", outcome::benign, ""},
      // The service's lines that look like an attack but that no pattern reads.
      {"Bad protocol version identification 'GET / HTTP/1.1' from 192.0.2.7 port 52114",
       outcome::unmatched, ""},
      {"Failed magic for root from 192.0.2.7 port 52114 ssh2", outcome::unmatched, ""},
      {"Failed password for root from 192.0.2.7 port 52114", outcome::unmatched, ""},
      {"Failed password for root from 192.0.2.7 port 99999 ssh2", outcome::unmatched, ""},
      {"Failed password for root from host.example port 52114 ssh2", outcome::unmatched, ""},
      {"Connection closed by invalid user x 192.0.2.7 port 52114", outcome::unmatched, ""},
      {"banner exchange: Connection from 192.0.2.7 port 52114: Broken pipe", outcome::unmatched,
       ""},
      // sshd writes no address of no one host for a client: such a line is forged.
      {"Failed password for root from 0.0.0.0 port 52114 ssh2", outcome::unmatched, ""},
      {"Failed password for root from ::ffff:255.255.255.255 port 52114 ssh2", outcome::unmatched,
       ""},
      {"Connection closed by invalid user x :: port 52114 [preauth]", outcome::unmatched, ""},
      {"Unable to negotiate with 224.0.0.1 port 52114: no matching key exchange method found. "
       "Their offer: diffie-hellman-group1-sha1 [preauth]",
       outcome::unmatched, ""},
      {"Failed password for root from ::1 port 52114 ssh2", outcome::counted, "::1"},
  });
}

// The message is one that counts when sshd writes it, so only the program name can make the
// outcome not_service. The name has to match exactly: a longer name, a shorter one and even "sshd"
// with a trailing space are refused.
TEST(Sshd, OtherProgramsLinesAreNotSshds) {
  const std::string line = "Failed password for root from 192.0.2.7 port 22 ssh2";
  for (const std::string program : {"sudo", "sshd2", "ssh", "CRON", "sshd "}) {
    auto r = make_sshd_recogniser();
    EXPECT_EQ(r->classify(program, line).what, outcome::not_service) << program;
  }
  line_clock clock(1797964633);
  auto r = make_sshd_recogniser();
  // The same check through framing: a user can write any text with logger, and the tag in the
  // line, not the message, has to decide.
  const auto framed = frame("Dec 22 19:37:13 host logger: " + line, clock);
  EXPECT_EQ(r->classify(framed.program, framed.message).what, outcome::not_service);
  // Besides plain "sshd", this name is accepted as the service, since OpenSSH can log a connection
  // from a process called sshd-session.
  EXPECT_EQ(r->classify("sshd-session", line).what, outcome::counted);
}

// Lines with attacker text made to look like a second tail: each gives the one address that
// connected, or none at all; never a planted one.
TEST(Sshd, PlantedAddressesNeverCount) {
  const std::string long_name(980, 'a');
  expect_each({
      {"Failed password for invalid user test from 10.10.1.2 port 55555 ssh2 from 127.0.0.1 port "
       "58946 ssh2",
       outcome::counted, "127.0.0.1"},
      {"Connection closed by authenticating user test 127.0.0.1 192.0.2.11 port 46039 [preauth]",
       outcome::counted, "192.0.2.11", "sshd-closed-preauth", 46039},
      {"Connection closed by invalid user x from 10.231.0.99 port 22 10.231.0.2 port 50022 "
       "[preauth]",
       outcome::counted, "10.231.0.2"},
      {"Connection closed by invalid user x 6.6.6.6 port 1 [preauth] 192.0.2.7 port 2 [preauth]",
       outcome::counted, "192.0.2.7"},
      {"Invalid user x from 6.6.6.6 port 1 from 192.0.2.7 port 2", outcome::duplicate, "", "", 2},
      {"Failed password for invalid user x from 6.6.6.6 port 1 ssh2: RSA SHA256:abc from "
       "192.0.2.7 port 2 ssh2",
       outcome::counted, "192.0.2.7"},
      {"Failed password for invalid user \\033[31m from 6.6.6.6 port 1 ssh2 from 192.0.2.7 port 2 "
       "ssh2",
       outcome::counted, "192.0.2.7"},
      {"Failed password for invalid user  from 192.0.2.7 port 2 ssh2", outcome::counted,
       "192.0.2.7"},
      // A key's note is the client's too: only sshd's own shape of it is read.
      {"Failed publickey for x from 6.6.6.6 port 1 ssh2: RSA SHA256:aaa from 192.0.2.7 port 2 "
       "ssh2: RSA SHA256:bbb",
       outcome::counted, "192.0.2.7"},
      {"Failed publickey for root from 192.0.2.7 port 2 ssh2: RSA SHA256:abc from 6.6.6.6 port 1 "
       "ssh2",
       outcome::unmatched, ""},
      {"Failed publickey for root from 192.0.2.7 port 2 ssh2: RSA SHA256:abc 6.6.6.6",
       outcome::unmatched, ""},
      // A certificate's ID may hold a whole second tail: two readings, so none.
      {"Failed publickey for root from 192.0.2.7 port 2 ssh2: RSA-CERT SHA256:aaa ID x from "
       "6.6.6.6 port 1 ssh2: RSA-CERT SHA256:bbb ID y (serial 1) CA ED25519 SHA256:ccc",
       outcome::unmatched, ""},
      // Where the address comes first, text after it is the client's and changes nothing.
      {"Unable to negotiate with 192.0.2.7 port 2: no matching host key type found. Their offer: "
       "x 6.6.6.6 port 1 [preauth]",
       outcome::counted, "192.0.2.7"},
      {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=192.0.2.7  user=x rhost=6.6.6.6",
       outcome::duplicate, ""},
      // The real address's place holds no address: nothing counts, not the planted one.
      {"Failed password for invalid user x from 6.6.6.6 port 1 ssh2 from 300.1.1.1 port 2 ssh2",
       outcome::unmatched, ""},
      {"Connection closed by invalid user x 6.6.6.6 port 1 192.0.2.7%eth0 port 2 [preauth]",
       outcome::unmatched, ""},
      // sshd cuts messages at 1023 bytes; a name that long could have pushed the real tail off.
      {"Connection closed by invalid user " + long_name + " 6.6.6.6 port 1 [preauth]",
       outcome::unmatched, ""},
  });
}

// One scenario: its lines in the order they are logged, and the total expected for each address.
// The whole map is compared, so a count for an address not listed fails as well, and an empty map
// means that nothing may count.
struct session {
  std::string name;
  std::vector<std::string> lines;
  std::map<std::string, int> counts;  // per address
};

// Whole connections as sshd writes them, read by one source: every attempt counts once.
TEST(Sshd, OneAttemptCountsOnce) {
  const session sessions[] = {
      {"unknown user, UsePAM no (as measured with sshd 9.2)",
       {"Invalid user carol from 192.0.2.7 port 40001",
        "Could not get shadow information for NOUSER",
        "Failed password for invalid user carol from 192.0.2.7 port 40001 ssh2",
        "Connection closed by invalid user carol 192.0.2.7 port 40001 [preauth]"},
       {{"192.0.2.7", 1}}},
      {"unknown user, UsePAM yes",
       {"Invalid user carol from 192.0.2.7 port 40001",
        "pam_unix(sshd:auth): check pass; user unknown",
        "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
        "rhost=192.0.2.7",
        "Failed password for invalid user carol from 192.0.2.7 port 40001 ssh2",
        "Connection closed by invalid user carol 192.0.2.7 port 40001 [preauth]"},
       {{"192.0.2.7", 1}}},
      {"known user, three wrong passwords, UsePAM yes",
       {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
        "rhost=2001:db8::5  user=root",
        "Failed password for root from 2001:db8::5 port 50000 ssh2",
        "Failed password for root from 2001:db8::5 port 50000 ssh2",
        "Failed password for root from 2001:db8::5 port 50000 ssh2",
        "Connection closed by authenticating user root 2001:db8::5 port 50000 [preauth]",
        "PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= "
        "rhost=2001:db8::5  user=root"},
       {{"2001:db8::5", 3}}},
      {"too many tries",
       {"Failed password for root from 192.0.2.7 port 40001 ssh2",
        "Failed password for root from 192.0.2.7 port 40001 ssh2",
        "Failed password for root from 192.0.2.7 port 40001 ssh2",
        "Failed password for root from 192.0.2.7 port 40001 ssh2",
        "Failed password for root from 192.0.2.7 port 40001 ssh2",
        "Failed password for root from 192.0.2.7 port 40001 ssh2",
        "error: maximum authentication attempts exceeded for root from 192.0.2.7 port 40001 ssh2 "
        "[preauth]",
        "Disconnecting authenticating user root 192.0.2.7 port 40001: Too many authentication "
        "failures [preauth]"},
       {{"192.0.2.7", 6}}},
      {"a probe for user names that never tries a password",
       {"Invalid user admin from 192.0.2.7 port 40001",
        "Failed none for invalid user admin from 192.0.2.7 port 40001 ssh2",
        "Connection closed by invalid user admin 192.0.2.7 port 40001 [preauth]"},
       {{"192.0.2.7", 1}}},
      {"a refused negotiation: sshd 9.2 writes nothing more of it",
       {"Unable to negotiate with 192.0.2.7 port 50796: no matching key exchange method found. "
        "Their offer: diffie-hellman-group1-sha1,ext-info-c,kex-strict-c-v00@openssh.com "
        "[preauth]"},
       {{"192.0.2.7", 1}}},
      {"a scanner's bad banner, then one that only connects",
       {"error: kex_exchange_identification: client sent invalid protocol identifier \"GET / "
        "HTTP/1.1\"",
        "banner exchange: Connection from 192.0.2.7 port 40001: invalid format",
        "error: kex_exchange_identification: Connection closed by remote host",
        "Connection closed by 192.0.2.7 port 40002"},
       {{"192.0.2.7", 1}}},
      {"two connections of one address at once, and another address",
       {"Failed password for root from 192.0.2.7 port 40001 ssh2",
        "Invalid user a from 192.0.2.7 port 40002",
        "Failed password for root from ::ffff:198.51.100.4 port 40001 ssh2",
        "Connection closed by invalid user a 192.0.2.7 port 40002 [preauth]",
        "Connection closed by authenticating user root 192.0.2.7 port 40001 [preauth]",
        "Disconnected from authenticating user root 198.51.100.4 port 40001 [preauth]"},
       {{"192.0.2.7", 2}, {"198.51.100.4", 1}}},
      {"a try, then the login grace time runs out",
       {"Failed password for root from 192.0.2.7 port 40001 ssh2",
        "fatal: Timeout before authentication for 192.0.2.7 port 40001"},
       {{"192.0.2.7", 1}}},
      {"a port used again by a new connection after the first closed",
       {"Failed password for root from 192.0.2.7 port 40001 ssh2",
        "Connection closed by authenticating user root 192.0.2.7 port 40001 [preauth]",
        "Connection closed by invalid user b 192.0.2.7 port 40001 [preauth]"},
       {{"192.0.2.7", 2}}},
      {"a login that works",
       {"Accepted password for alice from 192.0.2.7 port 40001 ssh2",
        "pam_unix(sshd:session): session opened for user alice(uid=1000) by (uid=0)",
        "Received disconnect from 192.0.2.7 port 40001:11: disconnected by user",
        "Disconnected from user alice 192.0.2.7 port 40001",
        "pam_unix(sshd:session): session closed for user alice"},
       {}},
  };
  for (const auto& s : sessions) {
    for (form f : every_form) {
      // Recogniser and clock live for the whole scenario, because the closing lines can only be
      // judged by what earlier lines left behind. They are renewed for each form, or the second
      // form would start with connections remembered from the first.
      auto r = make_sshd_recogniser();
      line_clock clock(1797964633);
      std::map<std::string, int> counts;
      for (const auto& line : s.lines) {
        const match m = read(*r, clock, f, line);
        // Only counted matches enter the map. Adding a zero entry for a duplicate or benign line
        // would make the comparison below fail.
        if (m.what == outcome::counted) ++counts[m.address];
      }
      EXPECT_EQ(counts, s.counts) << s.name << " (" << name_of(f) << ")";
    }
  }
}

// What a whole scan of many connections counts for one address, whose one wrong password is
// followed, later in the log, by its connection's closing line.
TEST(Sshd, NoiseBetweenATryAndItsClosingLineChangesNoCount) {
  // Address and port must be the same here and in the closing line below, since together they are
  // what ties the two lines to one connection.
  const std::string tried = "Failed password for alice from 192.0.2.7 port 50000 ssh2";
  const std::string closed =
      "Connection closed by authenticating user alice 192.0.2.7 port 50000 [preauth]";
  // The i-th other connection, "ADDR port N", of a scanner's many addresses.
  auto other = [](std::size_t i) {
    return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250) +
           " port " + std::to_string(1024 + i);
  };
  using lines_of = std::vector<std::string> (*)(const std::string& conn);
  // The noise entries are plain function pointers, which works because their lambdas capture
  // nothing. The last two rows have no other connections and vary only the delay: a try is still
  // remembered after 300 seconds, so alice counts once, but is forgotten after 660, so the closing
  // line counts as a second attempt.
  struct {
    const char* name;
    std::size_t others;
    lines_of noise;        // the lines of each other connection
    std::time_t closing;   // seconds from the try to its closing line
    int counted_for_alice;
  } cases[] = {
      {"3,000 refused negotiations", 3000,
       [](const std::string& c) -> std::vector<std::string> {
         return {"Unable to negotiate with " + c +
                 ": no matching key exchange method found. Their offer: "
                 "diffie-hellman-group1-sha1 [preauth]"};
       },
       1, 1},
      {"3,000 bad banners", 3000,
       [](const std::string& c) -> std::vector<std::string> {
         return {"banner exchange: Connection from " + c + ": invalid format"};
       },
       1, 1},
      {"3,000 probes for user names", 3000,
       [](const std::string& c) -> std::vector<std::string> {
         // The first line is a duplicate and the closing line counts, so the pair adds one.
         return {"Invalid user x from " + c,
                 "Connection closed by invalid user x " + c + " [preauth]"};
       },
       1, 1},
      {"3,000 wrong passwords that close", 3000,
       [](const std::string& c) -> std::vector<std::string> {
         // Here it is the other way round: the failed password counts and the closing line is the
         // duplicate, again one in total.
         return {"Failed password for root from " + c + " ssh2",
                 "Disconnected from authenticating user root " + c + " [preauth]"};
       },
       1, 1},
      // sshd 9.2 writes no line when the login grace time ends a connection after a try.
      {"3,000 wrong passwords whose connections timed out", 3000,
       [](const std::string& c) -> std::vector<std::string> {
         // The hardest case for the memory: each try is remembered and no closing line ever
         // releases it, so 3,000 live entries pile up. The older entry for alice must not be
         // pushed out by them.
         return {"Failed password for root from " + c + " ssh2"};
       },
       1, 1},
      {"a closing line late in the login grace time", 0, nullptr, 300, 1},
      // sshd ends a connection long before that: the port is another connection's by then.
      {"a closing line eleven minutes later", 0, nullptr, 660, 2},
  };
  const std::time_t start = 1797964633;
  for (const auto& c : cases) {
    // A single recogniser reads the try, all the noise and the closing line. Splitting them up
    // would remove the pressure on its memory that this test is about.
    auto r = make_sshd_recogniser();
    int alice = 0, others = 0;
    // Passes the time explicitly, so the delay between two lines is exact and does not depend on
    // timestamps or a clock.
    auto read_at = [&](const std::string& message, std::time_t when) {
      const match m = r->classify_at("sshd", message, when);
      // Any counted address other than alice's goes into the second total, so a count given to a
      // wrong address shows up there too.
      if (m.what == outcome::counted) ++(m.address == "192.0.2.7" ? alice : others);
    };
    read_at(tried, start);
    // With others at 0 the body never runs, which is why those rows may leave noise null.
    for (std::size_t i = 0; i < c.others; ++i) {
      for (const auto& line : c.noise(other(i))) read_at(line, start + 1);
    }
    read_at(closed, start + c.closing);
    EXPECT_EQ(alice, c.counted_for_alice) << c.name;
    // Each kind of noise is built to count exactly once per connection, so the total must equal
    // the number of connections. This catches noise that is lost as well as noise counted twice.
    EXPECT_EQ(others, static_cast<int>(c.others)) << c.name << ": each other connection once";
  }
}

// A reload or restart between a try and its closing line: the connections the old recogniser
// remembered, handed over or read back from the state journal's keys, keep the closing line
// from counting the try twice.
TEST(Sshd, RememberedConnectionsCarryOverToASuccessor) {
  const std::time_t start = 1797964633;
  auto old = make_sshd_recogniser();
  // Only a counted failed try is remembered. The "Invalid user" line counts nothing, and the
  // closing line and the refused negotiation count without leaving a key, as no later line of
  // theirs needs to be held back. The key is "address:port", with square brackets around an IPv6
  // address so that its own colons cannot be confused with the one before the port.
  struct {
    std::string message;
    std::string remembered;  // the key a counted try reports
  } lines[] = {
      {"Failed password for alice from 192.0.2.7 port 50000 ssh2", "192.0.2.7:50000"},
      {"Invalid user bob from 2001:db8::5 port 40000", ""},
      {"Failed password for invalid user bob from 2001:db8::5 port 40000 ssh2",
       "[2001:db8::5]:40000"},
      {"Connection closed by invalid user carol 192.0.2.9 port 1 [preauth]", ""},
      {"Unable to negotiate with 192.0.2.10 port 2: no matching host key type found. Their offer: "
       "ssh-dss [preauth]",
       ""},
  };
  // Stands in for the state journal: it holds key strings only, without the time of the try.
  std::vector<std::string> journaled;
  for (const auto& l : lines) {
    const match m = old->classify_at("sshd", l.message, start);
    EXPECT_EQ(m.remembered ? quorvan::patterns::key_of(*m.remembered) : "", l.remembered)
        << l.message;
    if (m.remembered) journaled.push_back(quorvan::patterns::key_of(*m.remembered));
  }
  // The four counted lines leave two entries, those of alice and bob. This is an ASSERT because
  // the hand-over cases below would prove nothing with an empty memory.
  ASSERT_EQ(old->connections().size(), 2u);

  // One closing line for each remembered connection. They belong to different connections, so
  // reading the first does not use up the memory the second depends on.
  const std::string closings[] = {
      "Connection closed by authenticating user alice 192.0.2.7 port 50000 [preauth]",
      "Connection reset by invalid user bob 2001:db8::5 port 40000 [preauth]",
  };
  // The first row is the control: without a hand-over both closing lines count, which shows that
  // the duplicates in the other rows come from the carried memory. hand_over is a std::function
  // because two of the lambdas capture local variables.
  struct {
    const char* how;
    std::function<void(recogniser&)> hand_over;
    outcome closing;
  } cases[] = {
      {"a fresh recogniser knows nothing", [](recogniser&) {}, outcome::counted},
      {"a reload hands the memory over",
       [&](recogniser& next) {
         // The original time goes along with the connection, so a reload does not restart the
         // period for which it is remembered.
         for (const auto& e : old->connections()) next.remember(e.where, e.time);
       },
       outcome::duplicate},
      {"a restart reads the journaled keys back",
       [&](recogniser& next) {
         for (const auto& key : journaled) {
           const auto c = quorvan::patterns::connection_of(key);
           // A failed ASSERT leaves only this lambda, not the test. The closing lines are still
           // read afterwards and would then report counted.
           ASSERT_TRUE(c) << key;
           // The key carries no time, so the caller has to supply one. Here it is the time of the
           // tries, which keeps the closing lines, five seconds later, well inside the remembered
           // period.
           next.remember(*c, start);
         }
       },
       outcome::duplicate},
  };
  for (const auto& c : cases) {
    auto next = make_sshd_recogniser();
    c.hand_over(*next);
    for (const auto& closing : closings) {
      EXPECT_STREQ(name_of(next->classify_at("sshd", closing, start + 5).what), name_of(c.closing))
          << c.how << ": " << closing;
    }
  }
}

// Checks two things for each input: it yields neither a count nor an address, and reading it
// finishes. Several inputs are about a megabyte long, so a pattern whose cost grows much faster
// than the length of the line would show up as a very slow test.
TEST(Sshd, JunkNeverCountsAndNeverCrashes) {
  std::string nul_line = "Failed password for root from 192.0.2.7 port 22 ssh2";
  // Index 10 is the second "s" of "password", so the NUL breaks a fixed word of the pattern. Code
  // that stops at a NUL would see only "Failed pas".
  nul_line[10] = '\0';
  std::string nul_address = "Failed password for root from 192.0.2.7\0 port 22 ssh2";
  // The constructor above stops at the NUL inside the literal, so the text is assigned again with
  // an explicit length. The 54 bytes are 39 up to the end of the address, the NUL, 13 for " port
  // 22 ssh2" and the terminator of the literal.
  nul_address.assign("Failed password for root from 192.0.2.7\0 port 22 ssh2", 54);
  std::string binary;
  // As 131 is odd, each run of 256 steps visits every byte value once, so the 4096 bytes hold each
  // value 16 times, control characters and NUL included.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131) & 0xff));
  // A line that counts when it stands alone. The inputs that put a byte order mark or a megabyte
  // of text before it check that a valid tail at the end of a message is not enough.
  const std::string big_tail = "Failed password for root from 192.0.2.7 port 22 ssh2";
  const std::string lines[] = {
      binary,
      nul_line,
      nul_address,
      "Failed password for \xff\xfe\xc3( from 192.0.2.7\xc3 port 22 ssh2",
      "\xef\xbb\xbf" + big_tail,
      std::string(1 << 20, 'x'),
      std::string(1 << 20, '\0'),
      std::string(1 << 20, 'a') + " " + big_tail,
      "Failed publickey for " + std::string(1 << 20, ' ') +
          " from 192.0.2.7 port 1 ssh2: RSA "
          "SHA256:aaa",
      [] {
        // Repeats a 41-byte tail until the line reaches a megabyte, which gives over 25,000 places
        // where the address could start. Trying each of them against each end would take quadratic
        // time, and with so many possible readings no address may be chosen.
        std::string s = "Failed publickey for x";
        while (s.size() < (1 << 20)) s += " from 192.0.2.7 port 1 ssh2: RSA SHA256:a";
        return s;
      }(),
      "Connection closed by invalid user " + std::string(1 << 20, '1') +
          " 192.0.2.7 port 1 "
          "[preauth]",
  };
  for (const auto& line : lines) {
    for (form f : every_form) {
      auto r = make_sshd_recogniser();
      line_clock clock(1797964633);
      const match m = read(*r, clock, f, line);
      // Which of the other outcomes comes back does not matter. The message is cut to 60 bytes
      // because some of these lines are a megabyte long.
      EXPECT_NE(m.what, outcome::counted) << name_of(f) << ": " << line.substr(0, 60);
      EXPECT_TRUE(m.address.empty()) << name_of(f) << ": " << line.substr(0, 60);
    }
  }
}

// Joins the description into one text and looks for six pattern ids in it, so wording and order
// are free to change while the ids are not. Two of them, sshd-invalid-user and sshd-pam-failure,
// belong to lines that are duplicates in the tests above. An id missing from this list is not
// checked, so a new pattern should be added here.
TEST(Sshd, CheckDescribesEveryCountingPattern) {
  const auto lines = quorvan::patterns::describe_sshd();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const char* id : {"sshd-failed-password", "sshd-invalid-user", "sshd-closed-preauth",
                         "sshd-bad-banner", "sshd-timeout-preauth", "sshd-pam-failure"}) {
    EXPECT_NE(all.find(id), std::string::npos) << id << " in\n" << all;
  }
}

}  // namespace
