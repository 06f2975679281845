// sshd's messages as data: one row per message that OpenSSH 9.2p1 writes at its default log
// level, in the order a message is tried, each with the fixed text it starts with, the shape of
// what follows, and what the line means for counting. The recogniser (sshd.cpp) is the one
// engine that reads this table; --check prints it.
// Constant data; any thread may read it.
#ifndef THORNWALL_DAEMON_PATTERNS_SSHD_RULES_HPP
#define THORNWALL_DAEMON_PATTERNS_SSHD_RULES_HPP

#include <span>
#include <string_view>

namespace quorvan::patterns::sshd_rules {

// What follows the row's prefix (see sshd_grammar.hpp for how each is read).
enum class shape : unsigned char {
  nothing,    // the prefix says it all
  auth,       // "[invalid user ]USER from ADDR port N ssh2"
  auth_key,   // the same, then ": " and a key's note
  user_from,  // "USER from ADDR port N"
  user_conn,  // "USER ADDR port N" (sshd's connection id after "authenticating|invalid user")
  conn,       // "ADDR port N", then the row's follow text
  from_end,   // "... from ADDR"
  rhost,      // "... rhost=ADDR ..."
};

// What a row's line does to the count.
enum class role : unsigned char {
  benign,     // normal work
  duplicate,  // a line of a failed attempt that another line of it counts
  attempt,    // one try: counts, and marks its connection as counted
  closing,    // the end of a connection: counts when nothing of the connection counted before
  once,       // a connection refused before any try (a failed negotiation): counts once, and
              // ends the connection as a closing line does
};

struct rule {
  std::string_view id;      // stable: logs and per-pattern counts use it
  std::string_view prefix;  // the message starts with it
  shape form;
  role counts;
  std::string_view ending;  // the message ends with it ("" = anything)
  bool ending_optional;     // the ending may be missing
  std::string_view follow;  // conn only: the text after "ADDR port N" (before the ending)
  bool follow_is_prefix;    // follow starts that text rather than being all of it
  std::string_view human;   // the message as a person reads it, for --check
};

// Every row, in the order tried: more specific prefixes before those they start with.
std::span<const rule> all();

// How a row's role reads in --check.
std::string_view describe(role r);

}  // namespace quorvan::patterns::sshd_rules

#endif  // THORNWALL_DAEMON_PATTERNS_SSHD_RULES_HPP
