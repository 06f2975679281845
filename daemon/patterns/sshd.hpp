// The built-in service "sshd": OpenSSH's own messages read by the table in sshd_rules.hpp.
//
// Hand-written rather than compiled from regular expressions: this is the hot path of --scan and
// of every followed sshd log, and reading a message by its fixed prefix (one table row looked up
// by the first byte, then a compare), its fields from the end and its client text only in sshd's
// own shape costs well under 100 ns a line and allocates nothing; the same table as RE2 patterns
// measured several times slower per line here, and a regular expression cannot say "read this
// field from the end, that one from the start, and refuse two readings" that log injection asks
// for. User-named services, which are not on that path, do use RE2 (user_service.hpp).
// Threads: see recogniser.hpp; a recogniser per source.
#ifndef THORNWALL_DAEMON_PATTERNS_SSHD_HPP
#define THORNWALL_DAEMON_PATTERNS_SSHD_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patterns/recogniser.hpp"

namespace quorvan::patterns {

inline constexpr std::string_view sshd_service = "sshd";

// sshd cuts every message it logs at 1023 bytes. A message that long may have lost its real
// address to the cut and ended on one that a long user name planted, so none of that length is
// counted (it is unmatched when it looks like an attack).
inline constexpr std::size_t sshd_trusted_length = 1000;

// A fresh recogniser of sshd's lines, with an empty connection memory, for one source. It takes
// the programs "sshd" (OpenSSH 9.2) and "sshd-session" (its later per-connection program) and an
// empty program as sshd's.
std::unique_ptr<recogniser> make_sshd_recogniser();

// One line per counting pattern, "ID: MESSAGE (what it counts)", and a last one for the lines of
// normal work; for --check.
std::vector<std::string> describe_sshd();

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_SSHD_HPP
