// The daemon's configuration: a TOML file in, a plain settings struct out, or every problem found
// in it, one line each, as "thornwalld --check" prints them. Reading the file knows nothing of the
// host; check_host() adds what only the host can answer (can the watched files and journals be
// read, is each watched service known).
// Plain functions without shared state; any thread may call them. A settings value is a copy of
// its own, safe to read from many threads once built; a reload builds a new one and swaps it in.
#ifndef THORNWALL_DAEMON_CONFIG_CONFIG_HPP
#define THORNWALL_DAEMON_CONFIG_CONFIG_HPP

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/prefix_set.hpp"
#include "allow/options.hpp"
#include "blocklists/options.hpp"
#include "control/options.hpp"
#include "metrics/options.hpp"
#include "share/options.hpp"
#include "watches/options.hpp"
#include "sinks/options.hpp"

namespace quorvan::config {

// Where the daemon finds it when no --config is given.
inline constexpr const char* default_path = "/etc/thornwall/thornwall.toml";

// The largest ban_minutes or window_minutes: the engine keeps the time in seconds in 32 bits.
using watches::max_minutes;

using watch = watches::watch;
using service = watches::service;

struct settings {
  std::uint32_t ban_minutes = 60;     // how long a ban lasts
  std::uint32_t window_minutes = 10;  // how far back failures count
  std::uint32_t fail_limit = 5;       // failures within the window that ban
  double ban_growth = 1;              // the n-th ban lasts ban_minutes x ban_growth^(n-1)
  std::uint32_t ban_max_minutes = 0;  // the cap of a grown ban; 0: the longest allowed
  std::uint32_t offence_memory_days = 7;  // a ban counts towards n while it began this recently
  std::uint32_t ipv4_prefix = 32;     // failures counted, and bans made, per prefix of this length
  std::uint32_t ipv6_prefix = 128;
  std::string ban_list = "/var/lib/thornwall/thornwall.db";
  std::string state_dir = "/var/lib/thornwall";  // log positions, journal cursors, failures
  allow::options allow;  // whitelist (its addresses, prefixes, names, files) and dns_servers
  std::vector<watch> watches;
  std::vector<service> services;
  control::options control;  // control_socket, control_group
  sinks::options firewall;    // firewall, forward, early_drop (sinks/options.hpp)
  std::optional<share::options> share;  // [share]; absent: no bans are shared
  std::optional<metrics::options> metrics;  // [metrics]; absent: served only on a socket handed over
  std::vector<blocklists::options> blocklists;  // [[blocklist]]: nftables only
};

// A configuration read: the settings when it is sound, else empty and each problem in a line of
// its own: "PATH:LINE: what is wrong" where the place is known, "PATH: what is wrong" where not.
struct loaded {
  std::optional<settings> value;
  std::vector<std::string> problems;
};

// Reads and checks the file at path: readable, TOML, only known keys, each of the right type and
// range, whitelist entries that are addresses, prefixes, names or file:PATH, each watch with one source, service
// names unique. Does not look at the host (see check_host).
loaded load(const std::string& path);

// The same for text already read; origin names it in messages.
loaded parse(std::string_view text, const std::string& origin);

// What the host says of a sound configuration. A problem means the daemon could not do what it
// is told (a watched file or its directory that exists but cannot be read, a journal that cannot
// be opened or holds no journal files, a watched service neither built in nor configured); a note
// is worth saying but no fault (a watched file that does not exist yet, and will be waited for).
struct report {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// builtin_service tells whether the daemon has patterns of its own for a service name. Opens each
// watched file, its directory and each journal once, and closes them again; runs with the
// caller's own rights, so call it as the user the daemon runs as.
report check_host(const settings& config,
                  const std::function<bool(std::string_view)>& builtin_service);

}  // namespace quorvan::config

#endif  // THORNWALL_DAEMON_CONFIG_CONFIG_HPP
