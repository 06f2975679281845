// The [share] table of the configuration: where the fleet's Redis is, who this host is in the
// fleet, and what it sends and takes. parse() (share/table.hpp) reads the table as the
// configuration file gives it (types, ranges, which keys go together); check() adds what only this host can answer (can the
// password file be read, and by nobody else). Plain functions without shared state; any thread
// may call them.
#ifndef THORNWALL_DAEMON_SHARE_OPTIONS_HPP
#define THORNWALL_DAEMON_SHARE_OPTIONS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace quorvan::share {

// The longest ban a peer may hand this host: the configuration's own bound on ban_minutes.
inline constexpr std::uint32_t max_ban_seconds = UINT32_MAX / 60 * 60;

// The longest origin (host name) and reason that travel; anything longer is refused.
inline constexpr std::size_t max_origin_bytes = 255;
inline constexpr std::size_t max_reason_bytes = 255;

// A Redis to reach: TCP host and port, or the path of a unix socket (port 0).
struct endpoint {
  std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets); or a path
  int port = 0;      // 0: host is a unix socket's path
  std::string text() const;
  bool operator==(const endpoint&) const = default;
};

// "HOST:PORT", "[IPV6]:PORT" or, with unix_ok, an absolute path. Fails on anything else, saying
// what is wrong.
result<endpoint> parse_endpoint(const std::string& text, bool unix_ok);

struct options {
  std::optional<endpoint> redis;     // exactly one of redis and sentinels is given
  std::vector<endpoint> sentinels;   // asked in turn for sentinel_master's address
  std::string sentinel_master = "thornwall";
  std::string user;                  // Redis ACL user; "" = the default user
  std::string password_file;         // "" = no AUTH
  std::string key_file;              // the fleet's secret, signing entries; "" = unsigned
  std::string key_prefix = "thornwall";
  std::string host_name;             // this host in the fleet; parse() fills in the machine's
  bool publish = true;               // send this host's own bans
  bool receive = true;               // take the other hosts' bans
  std::uint32_t max_received_per_minute = 1000;  // from one origin, before it is held
  // Failures counted across the fleet (failures.hpp), banning under the fleet's own limits.
  bool count_failures = false;
  std::uint32_t fleet_fail_limit = 10;      // failures across the fleet within the window
  std::uint32_t fleet_window_minutes = 60;
  std::uint32_t fleet_ban_minutes = 60;     // a first fleet ban; grown as ban_growth says

  // Not in the file. state_dir: where the client keeps what must outlast a restart (share.spool:
  // this host's bans not yet sent; share.held: the origins held until released); "" keeps
  // nothing. The daemon gives its own state_dir.
  std::string state_dir;
  // Tests and benchmarks narrow these.
  std::uint32_t max_seconds = max_ban_seconds;  // longest ban taken from a peer
  std::size_t queue_limit = 65536;              // bans waiting to be sent (the spool's bound)
  std::size_t stream_length = 100000;           // entries the stream keeps (about: MAXLEN ~)
  int command_timeout_ms = 10000;               // a reply later than this is a lost connection
  int block_ms = 5000;                          // XREAD BLOCK; a quiet stream is re-asked after it
  std::uint64_t signed_within_ms = 10 * 60 * 1000;  // a signed entry's age bound (sign.hpp)

  std::string origin;  // "PATH:LINE" of the [share] table, to name it in messages

  // A reload keeps the running client when nothing but origin changed.
  bool same_as(const options& o) const {
    options a = *this, b = o;
    a.origin = b.origin = "";
    return a == b;
  }
  bool operator==(const options&) const = default;
};

// What the host says: the password file and the key file exist, are regular files this user can
// read, hold a password / a key, and neither their group nor others may read them. Each problem
// in a line of its own.
std::vector<std::string> check(const options& o);

// The password in options' password_file, its trailing line feed removed; empty when none is
// configured. Fails on a problem, as check() names them.
result<std::string> read_password(const options& o);

// A file holding a secret, its trailing line feed removed: a regular file this user can read,
// at most 64 KiB, and readable by neither its group nor others. The cause never holds its text.
result<std::string> read_secret(const std::string& path);

// What is sound but unsafe, a line each: sharing over TCP without key_file.
std::vector<std::string> warnings(const options& o);

}  // namespace quorvan::share

#endif  // THORNWALL_DAEMON_SHARE_OPTIONS_HPP
