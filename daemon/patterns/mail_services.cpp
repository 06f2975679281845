// Postfix's failed SASL authentications and Dovecot's failed IMAP and POP3 logins, as syslog
// (rsyslog's /var/log/mail.log, Postfix's own maillog_file), Dovecot's own log file (log_path)
// and the journal carry them.
#include <array>

#include "patterns/services.hpp"

namespace quorvan::patterns {

namespace {

using table::role;
using table::row;

// smtpd writes "NAME[ADDR]" first: NAME is "unknown" or a host name that Postfix checked (its
// reverse lookup, verified forward, and never with brackets), ADDR the connection's own. What the
// client chose (the SASL user name, after "sasl_username=") comes after it.
constexpr row postfix_rows[] = {
    // Postfix lost its SASL server (Dovecot stopped): no guess of the client's was judged.
    {"postfix-sasl-backend-lost", "Connection lost to authentication server",
     R"(warning: [^\[\] ]+\[ADDR\]: SASL [A-Za-z0-9_-]+ authentication failed: Connection lost to authentication server(?:, sasl_username=.*)?)",
     role::benign, "warning: NAME[ADDR]: SASL MECH authentication failed: Connection lost ...",
     ""},
    {"postfix-sasl-failed", " authentication failed",
     R"(warning: [^\[\] ]+\[ADDR\]: SASL [A-Za-z0-9_-]+ authentication failed(?:: .*)?)",
     role::attempt, "warning: NAME[ADDR]: SASL LOGIN|PLAIN|... authentication failed: REASON",
     "warning: unknown[192.0.2.2]: SASL LOGIN authentication failed: (reason unavailable), "
     "sasl_username=alice"},
    // The session's own lines, known so that what is left over ("unmatched") is worth a look.
    {"postfix-session", "connect from ", R"((?:dis)?connect from [^\[\] ]+\[ADDR\].*)",
     role::benign, "connect|disconnect from NAME[ADDR] ...", ""},
    {"postfix-session", "lost connection after ",
     R"(lost connection after [A-Z-]+(?: \(\d+ bytes\))? from [^\[\] ]+\[ADDR\].*)", role::benign,
     "lost connection after COMMAND from NAME[ADDR]", ""},
    // Cyrus SASL's own line of the same failure, without the address.
    {"postfix-sasl-cyrus", "SASL authentication failure",
     R"(warning: SASL authentication failure: .*)", role::duplicate,
     "warning: SASL authentication failure: REASON", ""},
};

// The syslog tag ("postfix/smtpd", "postfix/submission/smtpd") in a file; journald's _COMM.
const std::string_view postfix_programs[] = {"postfix/", "smtpd"};

// Dovecot's own log file (log_path = FILE) under its default log_timestamp "%b %d %H:%M:%S ":
// "Jan 02 10:00:00 imap-login: Info: MESSAGE", local time without a year, no host and no
// "dovecot:" tag, and a level on every line; to syslog the same message goes without "Info: ".
constexpr table::head dovecot_head{
    R"((?P<month>[A-Z][a-z]{2}) (?P<day>\d{2}) )"
    R"((?P<hour>\d{2}):(?P<minute>\d{2}):(?P<second>\d{2}) )"
    R"((?P<rest>[a-z][a-z0-9-]*(?:\(.*\))?(?:<[^<>]*>)*: )"
    R"((?:Info|Warning|Error|Fatal|Panic|Debug): .*))"};

// A login process sums up a connection's failed attempts in the line it writes when the
// connection ends: "(auth failed, 3 attempts in 12 secs)" is three. The user name inside
// "user=<...>" is the client's, unescaped: it may hold ">, method=PLAIN, rip=203.0.113.9". So the
// address is the last rip=, where only Dovecot's own fields (lip, mpid, TLS notes, the session id)
// may follow it up to the end.
constexpr row dovecot_rows[] = {
    {"dovecot-auth-failed", "(auth failed, ",
     R"((?:imap|pop3|submission|managesieve)-login: (?:Info: )?(?:Disconnected|Aborted login)(?:: [^()]*?)? ?\(auth failed, (?P<count>\d{1,4}) attempts? in \d+ secs?\): user=<.*>, method=[A-Za-z0-9_-]+, rip=ADDR, lip=[0-9A-Fa-f:.]+(?:, [^<>]*)?(?:, session=<[A-Za-z0-9+/=]+>)?)",
     role::attempt,
     "imap-login|pop3-login: Disconnected: REASON (auth failed, N attempts in S secs): "
     "user=<USER>, method=M, rip=ADDR, lip=ADDR, ...",
     "imap-login: Disconnected: Aborted login by logging out (auth failed, 3 attempts in 14 "
     "secs): user=<alice>, method=PLAIN, rip=192.0.2.2, lip=192.0.2.1, session=<c3rnkXBjrKvAAAIC>"},
    // The auth process's own line of each attempt (auth_verbose = yes): the login process's
    // summary, or Postfix's line for SMTP, counts it.
    {"dovecot-auth-verbose", "auth",
     R"(auth(?:-worker\(\d+\))?: (?:Info: )?(?:conn .*?: auth-worker<\d+>: )?[a-z0-9_-]+\(.*\): .*)",
     role::duplicate, "auth: DRIVER(USER,ADDR[,<SESSION>]): Password mismatch|unknown user|...",
     "auth: passwd-file(alice,192.0.2.2,<lY96mnBjTMTAAAIC>): Password mismatch"},
    // PAM's own lines from the auth worker (Debian's passdb): the same tries again.
    {"dovecot-pam", "pam_unix(dovecot:auth): ",
     R"(pam_unix\(dovecot:auth\): (?:authentication failure; .*|check pass; user unknown))",
     role::duplicate, "pam_unix(dovecot:auth): authentication failure; ... rhost=ADDR ...",
     "pam_unix(dovecot:auth): authentication failure; logname= uid=0 euid=0 tty=dovecot "
     "ruser=alice rhost=192.0.2.2 "},
    // Normal work: known, so that what is left over ("unmatched") is worth a look.
    {"dovecot-login", " Login: ", R"([a-z0-9]+-login: (?:Info: )?Login: .*)", role::benign,
     "imap-login: Login: user=<USER>, ...", ""},
    {"dovecot-no-auth", "-login: ",
     R"([a-z0-9]+-login: (?:Info: )?(?:Disconnected|Aborted login)(?:: [^()]*?)? ?\((?:no auth attempts|disconnected before auth was ready|tried to use disallowed plaintext auth)[^()]*\): .*)",
     role::benign, "imap-login: Disconnected: REASON (no auth attempts in S secs): ...", ""},
    {"dovecot-session", "Disconnected: ",
     R"((?:imap|pop3|submission|managesieve|lmtp)\(.*\)(?:<[^<>]*>)*: (?:Info: )?Disconnected: .*)",
     role::benign, "imap(USER)<PID><SESSION>: Disconnected: Logged out ...", ""},
};

// rsyslog's tag; journald's _COMM of the log process that writes every process's lines; the
// processes themselves where they log to standard error.
const std::string_view dovecot_programs[] = {"dovecot", "log", "auth", "imap-login",
                                             "pop3-login"};

constexpr table::service postfix{
    "postfix-sasl", postfix_programs, false, nullptr, postfix_rows,
    "failed SASL authentication (AUTH LOGIN, PLAIN, ...) in Postfix's smtpd",
    "journal postfix@-.service, or file /var/log/mail.log"};

constexpr table::service dovecot{
    "dovecot", dovecot_programs, false, &dovecot_head, dovecot_rows,
    "failed IMAP and POP3 logins, each attempt of a connection once, in Dovecot's login "
    "processes",
    "journal dovecot.service, or file /var/log/mail.log, or Dovecot's own log_path file"};

}  // namespace

const table::service& postfix_sasl_service() { return postfix; }
const table::service& dovecot_service() { return dovecot; }

std::span<const table::service* const> table_services() {
  static const std::array<const table::service*, 4> all = {
      &nginx_auth_service(), &apache_auth_service(), &postfix_sasl_service(), &dovecot_service()};
  return all;
}

}  // namespace quorvan::patterns
