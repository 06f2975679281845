// One client connection, as sshd names it in its lines (address and port), and the one text it
// is written as wherever it leaves the daemon's memory: logs and the state journal.
// Plain values and functions; any thread may use them.
#ifndef THORNWALL_DAEMON_PATTERNS_CONNECTION_HPP
#define THORNWALL_DAEMON_PATTERNS_CONNECTION_HPP

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "address/address.hpp"

namespace quorvan::patterns {

struct connection {
  address::ip client;
  std::uint16_t port = 0;
};

// A connection that counted a try, and the log time of its last one (seconds since the epoch).
struct counted_connection {
  connection where;
  std::time_t time = 0;
};

// The connection's key, one token without blanks: "192.0.2.7:50000", "[2001:db8::1]:50000",
// the address canonical.
std::string key_of(const connection& c);
// The same, given the canonical text of c.client (which a counted line's match carries).
std::string key_of(const connection& c, std::string_view text);
// The same appended to out, whose room a caller may keep.
void append_key(std::string& out, const connection& c, std::string_view text);
// The connection a key names; empty for any text that key_of does not write, so that one
// connection never has two keys.
std::optional<connection> connection_of(std::string_view key);

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_CONNECTION_HPP
