// Bans shared with the other hosts of a fleet through Redis: each ban this host makes is sent to
// the others, and theirs come back to it, so that one host's ban protects all of them.
//
// In Redis, under key_prefix: a stream PREFIX:bans (XADD, MAXLEN ~ stream_length) carries every
// ban as it is made, and a sorted set PREFIX:in_force holds each ban until its expiry (scored by
// Redis's own clock), so that a host that starts, or was away longer than the stream keeps,
// catches up with the bans still in force. A ban travels as a length, never as a clock time: the
// hosts' clocks need not agree, and each host lifts a ban by the length it was given. An admin's
// lift travels too, as a stream entry of its own (see wire.hpp), and takes the address out of the
// in-force set so that a host catching up does not ban it again. Delivery is at least once: a
// ban may arrive twice (after a reconnect, or at catch-up), and applying it again must be
// harmless.
//
// A host's name is its own in the fleet: each run claims PREFIX:host:HOST_NAME with a random
// instance id (SET NX, 30 s to live, renewed every 10 s while connected, given back at stop()), and
// a second host of the same name says so and shares nothing, sending nor taking, until the name
// is free; a run that ended without stop() frees it within the 30 s. At catch-up the stream is
// counted against each origin's max_received_per_minute as a running host counted it, by the
// time in the entries' ids, so that an origin that flooded the fleet is held here too.
//
// With options' key_file every entry written is signed with the fleet's key and every entry read
// must be (sign.hpp); one that is not, is forged or is replayed is refused and counted.
//
// Whatever Redis answers is bounded (connection.hpp): at most 65,536 elements and 16 MiB a reply,
// 10,000 rounds a scan; beyond it the connection is dropped and tried again after the pause. The
// client's replies so take under 56 MiB a connection, under 170 MiB in all, whatever the server.
// The pause after a failure doubles from 0.1 s to 30 s and starts small again only once a
// connection has stood for 10 s; one log line says an outage began, one that it is over.
//
// Threads: start() runs two threads of the client's own, each with a connection of its own: the
// sender (publish's queue to Redis) and the receiver (catch-up, then XREAD BLOCK). Both reconnect
// with backoff while Redis is away, and ask the sentinels again when there are sentinels. No
// caller ever waits for Redis: publish() only queues, figures() and last_id() read counters and
// a string under a short lock. start() and stop() come from one thread (the owner's).
#ifndef THORNWALL_DAEMON_SHARE_SHARE_HPP
#define THORNWALL_DAEMON_SHARE_SHARE_HPP

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "figures/registry.hpp"
#include "share/options.hpp"

namespace quorvan::share {

struct shared_ban {
  std::string address;        // canonical address or prefix text ("192.0.2.7", "2001:db8::/48")
  std::uint32_t seconds = 0;  // sent: its length; received: the time it has left; a lift: 0
  std::string origin;         // the host_name of the host that made it
  std::string reason;         // why that host banned it, e.g. "sshd sshd-failed-password"
  bool lift = false;          // an admin's lift on every host ("unban --everywhere"), not a ban
};

// What thornwallctl status shows of sharing.
struct figures {
  bool connected = false;           // every connection needed (send, receive) is up
  std::time_t connected_since = 0;  // wall clock when the last of them came up; 0 while not
  std::string master;               // the Redis in use ("10.0.0.5:6379", a socket's path), or ""
  std::uint64_t published = 0;  // bans and lifts written to Redis
  std::uint64_t received = 0;   // bans and lifts of other hosts handed to on_received
  std::uint64_t applied = 0;    // of those, the ones on_received took (true)
  std::uint64_t skipped = 0;    // entries skipped: a field was missing or wrong
  std::uint64_t held = 0;       // entries not applied: their origin is held
  std::uint64_t refused = 0;    // entries refused with a key: unsigned, wrongly signed, replayed
  std::uint64_t spooled = 0;    // this host's bans waiting to be sent now (kept in the spool)
  std::uint64_t dropped = 0;    // bans never sent: the spool was full, the oldest went
  std::uint64_t behind_ms = 0;  // Redis's time between the newest entry handled and the stream's
                                // newest, when last read; 0 when caught up
  std::vector<std::string> held_origins;  // origins held until release()
};

class client {
 public:
  // Runs on the receiver's thread, once per ban or lift of another host (never one of this
  // host's own). Returns whether it was applied here (a ban taken, a lift that lifted
  // something), for the figures. It must not block long: while it runs no entry is received;
  // an exception it throws is logged; it must not call stop(). Whitelisting is the callee's:
  // the client hands on every valid entry.
  using received_fn = std::function<bool(const shared_ban&)>;
  // Called from the client's threads, and from publish()'s caller when the queue overflows.
  // Never given a password.
  using log_fn = std::function<void(const std::string&)>;

  client();
  ~client();  // stop()s
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Starts the threads; once per client (make a new one to start again). resume_after is the last stream id handled before (see last_id()):
  // entries after it are delivered when the stream still holds them, else the bans in force
  // are caught up with first; "" starts with the bans in force. Fails, saying why (the password
  // file, as check() names it), when it cannot start; nothing is started then. Redis being away
  // is no reason: the client keeps trying.
  status start(const options& o, received_fn on_received, log_fn log,
               const std::string& resume_after = "");

  // Queues this host's ban, or lift (ban.lift, seconds ignored), to be sent; origin is filled in with host_name when empty, the
  // address made canonical, control characters taken out of the reason and its length cut to
  // max_reason_bytes. Returns false when not queued: publish is off, the client is stopped, the
  // ban is another host's (it is never sent on again, so no ban can loop), its address or
  // length (1 to max_ban_seconds) is wrong. When the spool is full (queue_limit) the oldest
  // waiting ban is dropped for it, counted and logged once until it has room again. A lift also
  // takes the address's bans, of every origin, out of the in-force set. Any thread; never waits
  // for Redis.
  //
  // claim, when given, names a ban the fleet's count of failures made (KEY AT): every host
  // makes it at once, and only the first to claim it in Redis (PREFIX:fleet_ban:CLAIM, SET NX)
  // sends it; the others keep theirs to themselves.
  bool publish(shared_ban ban, std::string claim = {});

  // Lets a held origin go: its entries from now on are applied again, and the receiver applies,
  // before its next entries, the lifts it made while held (those of this run) and then its bans
  // that Redis still holds in force; it logs "released ORIGIN: applied its N lifts made while
  // held and its M bans in force" when done (after the read it is blocked in, block_ms at most).
  // False when origin was not held. Any thread, once started; it writes share.held before it
  // returns, and never waits for Redis.
  bool release(const std::string& origin);

  // Stops both threads within a second, even when Redis does not answer; bans still queued are
  // kept in the spool (options' state_dir) for the next start. Safe to call twice.
  void stop();

  figures figures_now() const;
  // Registers the client's counters and gauges (thornwall_share_*) in registry, until the
  // client goes. Any thread, once.
  void register_figures(::quorvan::figures::registry& registry);

  // The id of the last stream entry handled, "" before the first: store it (the daemon's state
  // directory) and hand it to the next start(). Any thread.
  std::string last_id() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// share.last_id in the daemon's state directory: where to resume after a restart. A damaged file
// (no stream id, unreadable) is said through log ("share: ...") and taken for none, so that the
// client catches up with the bans in force instead of the daemon not starting. The owner's thread.
std::string load_position(const std::string& state_dir, const client::log_fn& log);
// Writes id there so that a crash leaves the old position or the new one, whole (replace_file).
// False with errno set when it could not.
bool keep_position(const std::string& state_dir, const std::string& id);

}  // namespace quorvan::share

#endif  // THORNWALL_DAEMON_SHARE_SHARE_HPP
