/*
 * Keeps the fixed table that says how an sshd message starts, what shape the rest has and what the
 * line means for counting, together with a sentence for each role. No matching happens here: all()
 * hands the rows out as they stand, and describe() turns a row's role into words. The two are
 * joined only by the role enum, so a row's effect on the count changes by changing its role, not
 * its text. Everything is constant and nothing is remembered between calls; whether a connection
 * has already counted must be tracked by whoever applies the roles.
 */
#include "patterns/sshd_rules.hpp"

namespace quorvan::patterns::sshd_rules {

namespace {

// The leading blank belongs to the ending: with it cut from "ADDR port N [preauth]", what remains
// stops exactly at the digits of N. Rows that name a user before the address demand the marker
// (ending_optional is false), while the rows of shape conn that use it set ending_optional, so
// "Connection closed by ADDR port N" fits with or without it. The rows for too many failures spell
// the marker out inside a longer ending, so a change to this text has to be made there as well.
constexpr std::string_view preauth = " [preauth]";

// Which line of an attempt counts. A wrong password writes "Failed password" and, with UsePAM,
// PAM's "authentication failure"; an unknown user adds "Invalid user", a "Failed none" probe,
// sshd's "Could not get shadow information" and a closing line; too many tries add "maximum
// authentication attempts" and "Disconnecting ... Too many authentication failures". Only the
// "Failed <method>" lines of real methods count, one each: each is one guess. The closing line
// counts only for a connection that guessed nothing (a probe that just looks for users), and a
// negotiation refused before any guess counts once.
constexpr rule rules[] = {
    // Tries, one count each.
    {"sshd-failed-password", "Failed password for ", shape::auth, role::attempt, "", false, "",
     false, "Failed password for [invalid user ]USER from ADDR port N ssh2"},
    {"sshd-failed-keyboard-interactive", "Failed keyboard-interactive/pam for ", shape::auth,
     role::attempt, "", false, "", false,
     "Failed keyboard-interactive/pam for [invalid user ]USER from ADDR port N ssh2"},
    {"sshd-failed-keyboard-interactive", "Failed keyboard-interactive for ", shape::auth,
     role::attempt, "", false, "", false,
     "Failed keyboard-interactive for [invalid user ]USER from ADDR port N ssh2"},
    {"sshd-failed-publickey", "Failed publickey for ", shape::auth_key, role::attempt, "", false,
     "", false, "Failed publickey for [invalid user ]USER from ADDR port N ssh2: KEY"},
    {"sshd-failed-hostbased", "Failed hostbased for ", shape::auth_key, role::attempt, "", false,
     "", false, "Failed hostbased for [invalid user ]USER from ADDR port N ssh2: KEY"},
    // Lines of an attempt that another line counts.
    {"sshd-failed-none", "Failed none for ", shape::auth, role::duplicate, "", false, "", false,
     "Failed none for [invalid user ]USER from ADDR port N ssh2"},
    {"sshd-invalid-user", "Invalid user ", shape::user_from, role::duplicate, "", false, "", false,
     "Invalid user USER from ADDR port N"},
    {"sshd-max-attempts", "error: maximum authentication attempts exceeded for ", shape::auth,
     role::duplicate, preauth, false, "", false,
     "error: maximum authentication attempts exceeded for [invalid user ]USER from ADDR port N "
     "ssh2 [preauth]"},
    {"sshd-no-shadow", "Could not get shadow information for ", shape::nothing, role::duplicate, "",
     false, "", false, "Could not get shadow information for USER"},
    {"sshd-pam-failure", "pam_unix(sshd:auth): authentication failure; ", shape::rhost,
     role::duplicate, "", false, "", false,
     "pam_unix(sshd:auth): authentication failure; ... rhost=ADDR  user=USER"},
    {"sshd-pam-ignoring-retries", "PAM service(sshd) ignoring max retries; ", shape::nothing,
     role::benign, "", false, "", false, "PAM service(sshd) ignoring max retries; N > M"},
    {"sshd-pam-more-failures", "PAM ", shape::rhost, role::duplicate, "", false, "", false,
     "PAM N more authentication failures; ... rhost=ADDR  user=USER"},
    {"sshd-pam-error", "error: PAM: ", shape::from_end, role::duplicate, "", false, "", false,
     "error: PAM: Authentication failure for [illegal user ]USER from ADDR"},
    // The end of a connection that may have tried nothing.
    {"sshd-closed-preauth", "Connection closed by authenticating user ", shape::user_conn,
     role::closing, preauth, false, "", false,
     "Connection closed by authenticating user USER ADDR port N [preauth]"},
    {"sshd-closed-preauth", "Connection closed by invalid user ", shape::user_conn, role::closing,
     preauth, false, "", false, "Connection closed by invalid user USER ADDR port N [preauth]"},
    {"sshd-reset-preauth", "Connection reset by authenticating user ", shape::user_conn,
     role::closing, preauth, false, "", false,
     "Connection reset by authenticating user USER ADDR port N [preauth]"},
    {"sshd-reset-preauth", "Connection reset by invalid user ", shape::user_conn, role::closing,
     preauth, false, "", false, "Connection reset by invalid user USER ADDR port N [preauth]"},
    {"sshd-disconnected-preauth", "Disconnected from authenticating user ", shape::user_conn,
     role::closing, preauth, false, "", false,
     "Disconnected from authenticating user USER ADDR port N [preauth]"},
    {"sshd-disconnected-preauth", "Disconnected from invalid user ", shape::user_conn,
     role::closing, preauth, false, "", false,
     "Disconnected from invalid user USER ADDR port N [preauth]"},
    {"sshd-too-many-failures", "Disconnecting authenticating user ", shape::user_conn,
     role::closing, ": Too many authentication failures [preauth]", false, "", false,
     "Disconnecting authenticating user USER ADDR port N: Too many authentication failures "
     "[preauth]"},
    {"sshd-too-many-failures", "Disconnecting invalid user ", shape::user_conn, role::closing,
     ": Too many authentication failures [preauth]", false, "", false,
     "Disconnecting invalid user USER ADDR port N: Too many authentication failures [preauth]"},
    {"sshd-timeout-preauth", "fatal: Timeout before authentication for ", shape::conn,
     role::closing, preauth, true, "", false,
     "fatal: Timeout before authentication for ADDR port N"},
    // Refused before any try.
    {"sshd-no-matching-algorithm", "Unable to negotiate with ", shape::conn, role::once, preauth,
     true, ": no matching ", true,
     "Unable to negotiate with ADDR port N: no matching ... [preauth]"},
    {"sshd-bad-banner", "banner exchange: Connection from ", shape::conn, role::once, preauth, true,
     ": invalid format", false, "banner exchange: Connection from ADDR port N: invalid format"},
    // Normal work: known, so that what is left over ("unmatched") is worth a look.
    {"sshd-accepted", "Accepted ", shape::nothing, role::benign, "", false, "", false,
     "Accepted METHOD for USER from ADDR port N ssh2"},
    {"sshd-partial", "Partial ", shape::nothing, role::benign, "", false, "", false,
     "Partial METHOD for USER from ADDR port N ssh2"},
    {"sshd-postponed", "Postponed ", shape::nothing, role::benign, "", false, "", false,
     "Postponed METHOD for USER from ADDR port N ssh2"},
    {"sshd-closed", "Connection closed by ", shape::conn, role::benign, preauth, true, "", false,
     "Connection closed by ADDR port N [preauth]"},
    {"sshd-reset", "Connection reset by ", shape::conn, role::benign, preauth, true, "", false,
     "Connection reset by ADDR port N [preauth]"},
    {"sshd-disconnected", "Disconnected from user ", shape::nothing, role::benign, "", false, "",
     false, "Disconnected from user USER ADDR port N"},
    {"sshd-disconnected", "Disconnected from ", shape::conn, role::benign, preauth, true, "", false,
     "Disconnected from ADDR port N [preauth]"},
    {"sshd-disconnecting-user", "Disconnecting user ", shape::nothing, role::benign, "", false, "",
     false, "Disconnecting user USER ADDR port N: REASON"},
    {"sshd-received-disconnect", "Received disconnect from ", shape::nothing, role::benign, "",
     false, "", false, "Received disconnect from ADDR port N:CODE: REASON"},
    {"sshd-received-disconnect", "error: Received disconnect from ", shape::nothing, role::benign,
     "", false, "", false, "error: Received disconnect from ADDR port N:CODE: REASON"},
    {"sshd-kex-identification", "error: kex_exchange_identification: ", shape::nothing,
     role::benign, "", false, "", false, "error: kex_exchange_identification: REASON"},
    {"sshd-kex-identification", "kex_exchange_identification: ", shape::nothing, role::benign, "",
     false, "", false, "kex_exchange_identification: REASON"},
    {"sshd-pam-session", "pam_unix(sshd:session): ", shape::nothing, role::benign, "", false, "",
     false, "pam_unix(sshd:session): session opened|closed for user USER"},
    {"sshd-pam-session", "pam_systemd(sshd:session): ", shape::nothing, role::benign, "", false, "",
     false, "pam_systemd(sshd:session): ..."},
    {"sshd-pam-check", "pam_unix(sshd:auth): check pass; ", shape::nothing, role::benign, "", false,
     "", false, "pam_unix(sshd:auth): check pass; user unknown"},
    {"sshd-listening", "Server listening on ", shape::nothing, role::benign, "", false, "", false,
     "Server listening on ADDR port N."},
    {"sshd-signal", "Received signal ", shape::nothing, role::benign, "", false, "", false,
     "Received signal N; terminating."},
    {"sshd-signal", "Received SIGHUP", shape::nothing, role::benign, "", false, "", false,
     "Received SIGHUP; restarting."},
    {"sshd-connection-from", "Connection from ", shape::nothing, role::benign, "", false, "", false,
     "Connection from ADDR port N on ADDR port N"},
    {"sshd-session", "Starting session: ", shape::nothing, role::benign, "", false, "", false,
     "Starting session: ..."},
    {"sshd-session", "Close session: ", shape::nothing, role::benign, "", false, "", false,
     "Close session: ..."},
    {"sshd-session", "User child is on pid ", shape::nothing, role::benign, "", false, "", false,
     "User child is on pid N"},
    {"sshd-session", "Transferred: ", shape::nothing, role::benign, "", false, "", false,
     "Transferred: sent N, received N bytes"},
    {"sshd-client-timeout", "Timeout, client not responding", shape::nothing, role::benign, "",
     false, "", false, "Timeout, client not responding from user USER ADDR port N"},
    {"sshd-userauth-pubkey", "userauth_pubkey: ", shape::nothing, role::benign, "", false, "",
     false, "userauth_pubkey: ..."},
    {"sshd-throttling", "beginning MaxStartups throttling", shape::nothing, role::benign, "", false,
     "", false, "beginning MaxStartups throttling"},
    {"sshd-throttling", "exited MaxStartups throttling", shape::nothing, role::benign, "", false,
     "", false, "exited MaxStartups throttling after ..."},
    {"sshd-exiting", "Exiting on signal ", shape::nothing, role::benign, "", false, "", false,
     "Exiting on signal N"},
};

}  // namespace

// The span views the static array itself, so it stays valid for the whole run and nothing is
// copied. The order of the rows is part of the result. "PAM service(sshd) ignoring max retries; 6
// > 3" also starts with "PAM ", and "Disconnected from user " also starts with "Disconnected from
// "; each longer prefix therefore stands above the shorter one, and a new row must be placed by
// the same rule. An id is no unique key: four rows carry "sshd-session", and both forms of
// keyboard-interactive share one id.
std::span<const rule> all() { return rules; }

// The text depends on the role alone, so rows with the same role read the same whatever their
// shape. The results are views of string literals and never dangle. The switch has no default,
// which lets a compiler warn when a new role has no case here.
std::string_view describe(role r) {
  switch (r) {
    // A benign row still does work: it keeps a known message apart from one that no row fits. The
    // role goes by the whole prefix, so "Connection closed by ADDR port N" is benign while
    // "Connection closed by invalid user USER ADDR port N [preauth]" is a closing line.
    case role::benign:
      return "normal work, never counted";
    // One wrong password for an unknown user can write "Invalid user", "Failed none" and "Failed
    // password". The first two are duplicates and the third is the attempt, so the three lines add
    // up to 1.
    case role::duplicate:
      return "counts nothing: another line of the attempt counts";
    // Three "Failed password" lines on one connection are three tries and count 3. Since an
    // attempt also marks its connection, the closing line that follows adds nothing to them.
    case role::attempt:
      return "counts: each is one try";
    // After two failed passwords, "Connection closed by invalid user" leaves the count at 2. After
    // only "Invalid user" and "Failed none", which count nothing, the same line makes it 1, so a
    // probe for user names is still seen.
    case role::closing:
      return "counts when nothing of its connection counted before";
    // Two rows have this role, a failed negotiation and a malformed banner. Unlike an attempt,
    // such a line also ends its connection, so no later closing line is needed to finish it.
    case role::once:
      return "counts: a connection refused before any try";
  }
  // Reached only when r holds a value that is none of the enumerators, as a cast could produce.
  // Without this return, control would run off the end of a function that must yield a value,
  // which is undefined behaviour.
  return "";
}

}  // namespace quorvan::patterns::sshd_rules
