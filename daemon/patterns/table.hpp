// The built-in services other than sshd, as data: each a table of RE2 patterns that read one
// server's own messages whole (anchored at both ends), with the client's address taken only from
// the field the server itself writes, never from text a client chose (a user name). One engine
// (table.cpp) reads every table; --check and --services print them.
//
// RE2 rather than a hand-written reader: these services are not the hot path that sshd is, and
// the patterns stay readable next to the lines they match. A pattern names its groups: "addr"
// (required for a counted row: the client's address), "port" (optional), "count" (optional: the
// number of attempts the line reports, as Dovecot's "(auth failed, 3 attempts in 12 secs)").
// Each table row says which word must occur in the message before the pattern is run at all, so a
// line costs a few substring searches unless it is one of the service's failures.
// Threads: tables and the compiled patterns are immutable and shared; a recogniser made from one
// belongs to its source's thread (see recogniser.hpp).
#ifndef THORNWALL_DAEMON_PATTERNS_TABLE_HPP
#define THORNWALL_DAEMON_PATTERNS_TABLE_HPP

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "patterns/recogniser.hpp"
#include "patterns/stamp.hpp"

namespace quorvan::patterns::table {

// What a row's line does to the count.
enum class role : unsigned char {
  attempt,    // counts its attempts (one, or the line's "count")
  duplicate,  // a line of a failure that another line counts (Dovecot's auth process)
  benign,     // normal work, or a failure that is not the client's guess (a broken backend)
};

struct row {
  std::string_view id;       // stable: logs and per-pattern counts use it
  std::string_view needle;   // a text the message must contain for the pattern to be tried
  std::string_view pattern;  // RE2, matched against the whole message (after the head)
  role counts;
  std::string_view human;    // the message as a person reads it, for --check
  std::string_view example;  // a real line the server wrote, for --services
};

// A server's frame of its own around each message, for logs that the syslog framing does not
// know (nginx's and Apache's error logs, Dovecot's log_path): an RE2 pattern with the groups year
// (optional: without it the source's clock guesses the year as it does syslog's), month (a number
// or an English abbreviation), day, hour, minute, second and rest (the message the rows read). An
// unframed line that does not fit it is not the service's; a line of the service's program
// (through syslog) is read with the frame taken off where it has one.
struct head {
  std::string_view pattern;
};

struct service {
  std::string_view name;
  // The programs whose lines are the service's: the syslog tag of a file's line or the journal's
  // _COMM. A program ending in '/' takes every program that starts with it ("postfix/" for
  // "postfix/submission/smtpd"); an empty program (an unframed line) is taken when the service
  // has a head or empty_program is set.
  std::span<const std::string_view> programs;
  bool empty_program;
  const head* frame;  // null: the message is read as the framing gives it
  std::span<const row> rows;
  std::string_view counts;   // what the service counts, one line, for --services
  std::string_view sources;  // where Debian 12 keeps its lines, for --services
};

// A fresh recogniser of the service; its patterns are compiled once per service and shared.
// Throws std::logic_error naming the row when a built-in pattern does not compile (a bug here,
// caught by the tests).
std::unique_ptr<recogniser> make_recogniser(const service& s);

// "ID: HUMAN (what it counts)" for each row that counts or duplicates, and a last line for the
// rest; for --check.
std::vector<std::string> describe(const service& s);

// What a row's line does to the count, as --check and --services say it.
std::string_view describe(const row& r);

}  // namespace quorvan::patterns::table

#endif  // THORNWALL_DAEMON_PATTERNS_TABLE_HPP
