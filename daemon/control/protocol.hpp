// The control protocol that thornwalld and thornwallctl speak over the control socket: the client
// sends one request as one line of JSON, the daemon answers each with one line of JSON.
//
//   {"command":"status"}                      {"ok":true,"status":{...}}
//   {"command":"list"}                        {"ok":true,"bans":[{...},...]}
//   {"command":"ban","address":"ADDR"}        {"ok":true,"address":"CANONICAL ADDR"}
//   (unban and forget as ban)                 {"ok":false,"error":"not banned"}
//   {"command":"unban","address":"ADDR","everywhere":true}   lifted here and on every host
//   {"command":"release","host":"web3"}       {"ok":true}
//   {"command":"metrics"}                     {"ok":true,"metrics":"# HELP ...\n..."}
//
// Both sides build and read these lines only through this header, so that they cannot drift
// apart. Plain functions and values without state; any thread may call them.
#ifndef THORNWALL_DAEMON_CONTROL_PROTOCOL_HPP
#define THORNWALL_DAEMON_CONTROL_PROTOCOL_HPP

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quorvan::control {

// The longest request line the daemon reads, its line feed included. Every request of the
// protocol fits many times over; a longer line is refused and its connection closed.
inline constexpr std::size_t max_request_bytes = 4096;

// One ban in force, as the daemon's list holds it.
struct ban_row {
  std::string address;
  std::time_t banned_at = 0;  // seconds since the epoch
  std::time_t lifts_at = 0;   // when the engine lifts it, seconds since the epoch
  bool would_be = false;      // a dry run's record: it would have banned, the firewall is untouched
  bool pending = false;       // decided, not yet confirmed by the firewall
  std::uint32_t offence = 1;  // the address's n-th ban within the offence memory
  std::string origin;         // the host of the fleet that made it; "" when this host did
  bool in_firewall = true;    // false: the firewall does not hold it (it refused it, or lost it
                              // and it is not back yet); the daemon tries again
};

// One watched source: a file or a journal unit.
struct source_row {
  std::string name;         // as the daemon names it in its log, e.g. "file /var/log/auth.log"
  std::uint64_t lines = 0;  // lines read since the daemon started
  std::string problem;      // why it is not being read right now; empty while it is
};

// A name or a file of the whitelist.
struct allow_row {
  std::string kind;                    // "name" or "file"
  std::string source;                  // the name, or the file's path
  std::vector<std::string> addresses;  // a name's addresses now
  std::uint64_t entries = 0;           // a file's entries kept
  std::uint64_t bad_lines = 0;         // a file's lines left out
  std::time_t next_lookup = 0;         // a name's next lookup, seconds since the epoch
  std::string problem;                 // its last failure; "" when its last read or lookup worked
};

// One blocklist as status shows it.
struct blocklist_row {
  std::string name;
  std::string source;          // its url or file
  std::size_t entries = 0;     // of the list in force
  std::time_t refreshed = 0;   // when its source last gave or confirmed it; 0: never
  std::string validator;       // the source's ETag / Last-Modified of that copy
  std::string error;           // why the last fetch was not taken; "" when it was
};

struct status_info {
  std::vector<source_row> sources;
  std::uint64_t lines = 0;            // lines read from all sources since start
  std::size_t failures_tracked = 0;   // addresses with a failure record
  std::size_t bans = 0;               // bans in force
  bool dry_run = false;               // thornwalld --dry-run: nothing reaches the firewall
  std::time_t started = 0;            // seconds since the epoch
  std::string version;                // the daemon's version, e.g. "0.1.0"
  std::string firewall;               // "ufw", "nftables" or "recording" (a dry run)
  std::size_t queued = 0;             // firewall changes waiting, the batch in flight included
  std::size_t last_batch = 0;         // changes in the last batch the firewall applied
  double last_batch_ms = 0;           // how long that batch took
  bool share = false;                 // bans are shared through Redis
  bool share_connected = false;       // every connection to Redis it needs is up
  std::time_t share_connected_since = 0;  // when it came up, seconds since the epoch
  std::string share_master;           // the Redis in use
  std::uint64_t share_published = 0;  // this host's bans and lifts sent
  std::uint64_t share_received = 0;   // other hosts' bans and lifts received
  std::uint64_t share_applied = 0;    // of those, the ones that changed something here
  std::uint64_t share_skipped = 0;    // entries that were no sound ban
  std::uint64_t share_held = 0;       // entries of held origins, not applied
  std::uint64_t share_refused = 0;    // entries without the fleet's signature, or replayed
  std::uint64_t share_spooled = 0;    // this host's bans waiting for Redis
  std::uint64_t share_dropped = 0;    // this host's bans never sent (the spool was full)
  std::uint64_t share_behind_ms = 0;  // how far behind the fleet's newest ban this host reads
  std::vector<std::string> share_held_origins;  // held until thornwallctl fleet release
  std::size_t firewall_retrying = 0;  // refused changes waiting to be tried again
  std::time_t firewall_restored_at = 0;  // when the daemon last put back its firewall table; 0: never
  std::string firewall_restored;      // what it found missing then, and what it put back
  std::string firewall_problem;       // what it finds changed and cannot put back; "" when none
  std::vector<allow_row> whitelist;   // the whitelist's names and files (not its addresses)
  std::vector<blocklist_row> blocklists;  // [[blocklist]], in the configuration's order
};

enum class command { status, list, ban, unban, forget, release, metrics };

// The command's word on the wire and on thornwallctl's command line.
std::string_view name_of(command what);
// The command named word; empty for any other word.
std::optional<command> command_named(std::string_view word);
// True for the commands that take an address (ban, unban, forget).
bool takes_address(command what);

// A host name as the fleet's bans carry it: at most this long, no control characters.
inline constexpr std::size_t max_host_bytes = 255;

struct request {
  command what = command::status;
  std::string address;      // ban, unban, forget: the address as the client wrote it
  bool everywhere = false;  // unban: on every host of the fleet too
  std::string host;         // release: the origin to let go
};

struct reply {
  bool ok = true;
  std::string error;                         // !ok: the cause, e.g. "not banned"
  std::string address;                       // ok ban, unban, forget: the canonical address
  std::optional<status_info> status;         // ok status
  std::optional<std::vector<ban_row>> bans;  // ok list
  std::optional<std::string> metrics;        // ok metrics: the Prometheus text, as GET /metrics
};

// The reply that refuses with cause.
reply refusal(std::string cause);

// One line of JSON, its line feed included.
std::string to_line(const request& r);
std::string to_line(const reply& r);

// The JSON document of a reply, without a line feed: what thornwallctl --json prints.
std::string to_json(const reply& r);

// Reads one line (with or without its line feed). Fails, saying why, when the line is not valid
// JSON or not a request or reply of this protocol. Keys it does not know are ignored,
// so that an older peer can talk to a newer one.
quorvan::result<request> request_from(std::string_view line);
quorvan::result<reply> reply_from(std::string_view line);

}  // namespace quorvan::control

#endif  // THORNWALL_DAEMON_CONTROL_PROTOCOL_HPP
