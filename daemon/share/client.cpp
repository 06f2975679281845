#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "durable_file.hpp"
#include "share/connection.hpp"
#include "share/share.hpp"
#include "share/sign.hpp"
#include "share/wire.hpp"

namespace quorvan::share {
namespace {

using steady = std::chrono::steady_clock;

// The most bans one round of pipelined commands carries, and the most entries one XREAD takes.
constexpr std::size_t batch_size = 1000;
constexpr std::chrono::milliseconds first_backoff(100);
constexpr std::chrono::milliseconds last_backoff(30000);
// While bans cannot be sent, the spool on disk follows the queue at most this often.
constexpr std::chrono::milliseconds spool_every(1000);
// The most a state file may hold before it is taken for no file of ours.
constexpr off_t max_state_file = 64 << 20;
// A connection counts as working, and the pause before the next attempt starts small again, once
// it has stood this long: a server that fails each connection just after it is made (a user
// lacking a command, a server answering garbage) is asked ever less often, not at each connect.
constexpr std::chrono::seconds stable_after(10);
// The most rounds one scan of Redis takes (ZSCAN, the stream page by page): a cursor that never
// comes back to 0 is a broken or hostile server, and the connection is dropped.
constexpr std::size_t max_scan_rounds = 10000;
// The bans in force read at once at catch-up (a page of ZRANGEBYSCORE).
constexpr std::size_t in_force_page = 10000;
// The most members of the in-force set one address may have (its origins and reasons).
constexpr std::size_t max_members_per_address = 65536;
// host_name's claim in Redis lives this long unless renewed, and is renewed this often: a host
// gone (crashed, cut off) frees its name within claim_ttl.
constexpr std::chrono::milliseconds claim_ttl(30000);
constexpr std::chrono::milliseconds claim_every(10000);
// The lifts kept of a held origin, applied when it is released.
constexpr std::size_t max_held_lifts = 65536;

// A lost connection shows as EPIPE, not as a signal that would end the daemon.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A reply's text, or a reason built from one, as a log line may quote it: no control characters,
// and not the megabytes a hostile server could answer.
std::string printable(const std::string& text) {
  constexpr std::size_t most = 300;
  std::string out = wire::without_controls(text.size() > most ? text.substr(0, most) : text);
  if (text.size() > most) out += "...";
  return out;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A state file's content: false with *why when it cannot be read; an absent file is empty.
bool read_state(const std::string& path, std::string& out, std::string* why) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_state_file) {
    *why = "not a regular file of at most " + std::to_string(max_state_file) + " bytes";
    ::close(fd);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > static_cast<std::size_t>(max_state_file)) {
      *why = "longer than " + std::to_string(max_state_file) + " bytes";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// A run's instance id: 128 random bits in hex, to tell this run's claim of host_name apart.
std::string random_id() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    out += part;
  }
  return out;
}

}  // namespace

struct client::impl {
  // A ban of this host waiting to be sent.
  struct waiting {
    shared_ban ban;
    std::int64_t made_ms = 0;  // wall clock, for the spool on disk
    steady::time_point made;   // for the time it waited here
    std::uint64_t seq = 0;     // its place in the queue, which only grows
    std::string claim;         // a fleet ban's: sent only by the host that claims it first
  };

  // A thread's way back to Redis. The pause before the next attempt doubles after each failure
  // and starts small again only once a connection has stood for stable_after; one log line says
  // that an outage began, one that a connection works again.
  struct retry {
    std::chrono::milliseconds pause = first_backoff;
    steady::time_point up_at{};    // when the connection in use came up; {} while none is
    bool outage = false;           // said, and not over yet
    steady::time_point claimed{};  // when this thread last renewed host_name's claim
  };

  // What a release leaves the receiver to do: the lifts the origin made while it was held, then
  // its bans still in force.
  struct released {
    std::string origin;
    std::vector<shared_ban> lifts;
  };

  // One of the two connections, as the figures show it.
  struct link {
    std::atomic<bool> up{false};
    std::atomic<std::time_t> since{0};  // wall clock when it came up
    std::string where;                  // guarded by mutex: its Redis while up, else ""
  };

  // Set by start() before the threads run, read-only after.
  options opt;
  std::string password;
  std::string key;  // the fleet's secret; "" = entries unsigned
  received_fn on_received;
  log_fn log;
  std::string bans_key, in_force_key;
  std::string claim_key;  // PREFIX:host:HOST_NAME, holding instance while this host is connected
  std::string instance;   // this run's random id
  std::string spool_path, held_path;  // "" when nothing is kept

  interrupter send_stop, receive_stop;
  bool started = false;  // the owner's thread alone
  std::atomic<bool> running{false};
  link send_link, receive_link;
  std::atomic<std::uint64_t> published{0}, received{0}, applied{0}, dropped{0}, held{0},
      skipped{0}, forged{0}, behind_ms{0};

  mutable quorvan::mutex mutex;
  std::condition_variable wake;       // a ban queued, or stopping
  bool stopping GUARDED_BY(mutex) = false;
  // This host's bans not yet sent, oldest first; the sender's batch stays in it until it is sent.
  std::deque<waiting> queue GUARDED_BY(mutex);
  std::uint64_t next_seq GUARDED_BY(mutex) = 1;
  bool spool_dirty GUARDED_BY(mutex) = false;  // queue changed since the spool was kept
  bool overflowing GUARDED_BY(mutex) = false;  // dropping since the last ban sent
  std::uint64_t dropped_streak GUARDED_BY(mutex) = 0;
  std::string last_id GUARDED_BY(mutex);
  std::string master GUARDED_BY(mutex);  // the Redis last connected to
  std::atomic<bool> claim_held{false};      // host_name was claimed (to give back at stop)
  std::atomic<bool> claim_unchecked{false}; // said: the ACL user may not claim host_name

  // The sender's while it runs, the owner's before start() and after stop() joined it.
  bool spool_on_disk = false;         // the spool file may hold bans
  std::string spool_error;            // the last failure to keep it, said once
  steady::time_point spool_kept{};

  // Held origins: taken by the receiver, let go by release() from any thread.
  // share.held is written outside held_mutex (an fsync must not stall figures_now()), in the
  // order of the changes: a snapshot older than the one on disk is not written.
  mutable quorvan::mutex held_mutex;
  wire::origin_limit limit GUARDED_BY(held_mutex){1};
  std::uint64_t held_changes GUARDED_BY(held_mutex) = 0;
  // The lifts of each held origin by address, applied when it is released (a ban of the address
  // taken here since outdates one); and the releases the receiver has still to apply.
  std::map<std::string, std::map<std::string, shared_ban>> held_lifts GUARDED_BY(held_mutex);
  std::vector<released> releasing GUARDED_BY(held_mutex);
  quorvan::mutex held_file_mutex;
  std::uint64_t held_written GUARDED_BY(held_file_mutex) = 0;
  std::string held_error GUARDED_BY(held_file_mutex);

  std::thread sender, receiver;
  std::vector<::quorvan::figures::registration> registered;  // dropped first

  void say(const std::string& line) {
    if (log) log("share: " + line);
  }

  // Waits for the backoff unless stopping; false when stopping. With spooling, the sender keeps
  // the spool on disk meanwhile, as the queue changes.
  bool pause(std::chrono::milliseconds how_long, bool spooling = false) {
    const auto until = steady::now() + how_long;
    for (;;) {
      const auto left = until - steady::now();
      if (left <= steady::duration::zero()) return true;
      {
        waiting_hold lock(mutex);
        const auto slice = spooling ? std::min<steady::duration>(left, spool_every) : left;
        const auto slice_end = steady::now() + slice;
        while (!stopping && wake.wait_until(lock.native(), slice_end) != std::cv_status::timeout) {
        }
        if (stopping) return false;
      }
      if (spooling) keep_spool(false);
    }
  }

  // ready: whether the link counts as up now; the receiving one is up once it has caught up, so
  // that what is written after it says so is read from the stream in order.
  void came_up(connection& c, const char* role, link& l, bool ready, retry& r) {
    if (!r.outage) say(std::string(role) + ": connected to " + c.where());
    {
      scoped_hold lock(mutex);
      l.where = c.where();
      master = c.where();
    }
    l.since = std::time(nullptr);
    l.up = ready;
    r.up_at = steady::now();
  }

  void went_down(link& l) {
    l.up = false;
    l.since = 0;
    scoped_hold lock(mutex);
    l.where.clear();
  }

  // A connection failed (or could not be made) for why: closes it, says so when no outage is
  // said yet, and waits the pause, which doubles. False when stopping.
  bool failed(connection& c, const char* role, link& l, retry& r, const std::string& why,
              bool spooling = false) {
    c.close();
    went_down(l);
    if (why == "stopping" || c.error() == "stopping") return false;
    // One that had stood a while ends that outage; a new one begins with a small pause.
    if (r.up_at != steady::time_point{} && steady::now() - r.up_at >= stable_after) {
      r.outage = false;
      r.pause = first_backoff;
    }
    r.up_at = {};
    if (!r.outage) say(std::string(role) + ": " + printable(why) + " (trying again)");
    r.outage = true;
    if (!pause(r.pause, spooling)) return false;
    r.pause = std::min(r.pause * 2, last_backoff);
    return true;
  }

  // The connection was lost while in use.
  bool lost(connection& c, const char* role, link& l, retry& r, bool spooling = false) {
    return failed(c, role, l, r, (c.dropped() ? "dropped " : "lost ") + c.where() + ": " + c.error(),
                  spooling);
  }

  // Called while a connection works: once it has stood for stable_after, the outage is over.
  void settled(connection& c, const char* role, retry& r) {
    if (!r.outage || steady::now() - r.up_at < stable_after) return;
    say(std::string(role) + ": connected to " + c.where() + " again");
    r.outage = false;
    r.pause = first_backoff;
  }

  // Keeps a connection up, this host's name claimed on it. False when stopping.
  bool ensure(connection& c, const char* role, link& l, retry& r, bool spooling = false,
              bool ready = true) {
    while (!c.up()) {
      went_down(l);
      std::string why = c.open(opt, password);
      if (why.empty()) why = claim(c, r);
      if (why.empty()) {
        came_up(c, role, l, ready, r);
        return true;
      }
      if (!failed(c, role, l, r, why, spooling)) return false;
    }
    return true;
  }

  // --- host_name's claim --------------------------------------------------------------------

  // Claims host_name in Redis for this run (SET NX with a time to live), or renews the claim
  // this run holds. "" when it is this run's; else why not, the connection still open. Two hosts
  // of one name would each take the other's bans for their own and drop them.
  std::string claim(connection& c, retry& r) {
    const std::string ttl = std::to_string(claim_ttl.count());
    reply set = c.command({"SET", claim_key, instance, "NX", "PX", ttl});
    if (!set) return "lost " + c.where() + " at SET: " + c.error();
    if (set->type == REDIS_REPLY_ERROR) {
      const std::string error = text_of(set.get());
      if (error.rfind("NOPERM", 0) != 0) return c.where() + " refused SET: " + printable(error);
      // A user set up before names were claimed: sharing goes on, the name unchecked.
      if (!claim_unchecked.exchange(true)) {
        say("cannot claim host_name \"" + opt.host_name + "\" in Redis (" + printable(error) +
            "); a second host of that name would go unnoticed: give the user +set +get "
            "+pexpire +del");
      }
      r.claimed = steady::now();
      return {};
    }
    if (set->type != REDIS_REPLY_NIL) {
      claim_held = true;
      r.claimed = steady::now();
      return {};
    }
    reply get = c.command({"GET", claim_key});
    if (!get) return "lost " + c.where() + " at GET: " + c.error();
    if (get->type == REDIS_REPLY_STRING && text_of(get.get()) == instance) {
      reply renewed = c.command({"PEXPIRE", claim_key, ttl});
      if (!renewed) return "lost " + c.where() + " at PEXPIRE: " + c.error();
      claim_held = true;
      r.claimed = steady::now();
      return {};
    }
    if (get->type == REDIS_REPLY_ERROR) {
      return c.where() + " refused GET: " + printable(text_of(get.get()));
    }
    // Nil: it expired between the two; the next attempt takes it.
    if (get->type == REDIS_REPLY_NIL) {
      return "the claim of host_name \"" + opt.host_name + "\" ended while it was checked";
    }
    return "host_name \"" + opt.host_name + "\" is in use by another host connected to " +
           c.where() + " (" + claim_key + " names another run; one that ended without stopping " +
           "frees it within " + std::to_string(claim_ttl.count() / 1000) + " s); sharing " +
           "nothing until host_name is unique";
  }

  // Renews the claim when it is due. False when it is no longer this run's (or the connection
  // failed): the connection is closed then and the pause waited, or cut short by a stop.
  bool renew(connection& c, const char* role, link& l, retry& r, bool spooling = false) {
    if (steady::now() - r.claimed < claim_every) return true;
    const std::string why = claim(c, r);
    if (why.empty()) return true;
    failed(c, role, l, r, why, spooling);
    return false;
  }

  // At stop: gives the name back at once when it is still this run's, so that a restart need
  // not wait for the claim to expire. A fresh connection of its own, straight to the Redis last
  // used, with short timeouts; nothing happens when Redis does not answer (the claim expires).
  void give_back_name() {
    if (!claim_held) return;
    std::string where;
    {
      scoped_hold lock(mutex);
      where = master;
    }
    auto target = parse_endpoint(where, true);
    if (!target) return;
    options direct = opt;
    direct.redis = *target;
    direct.sentinels.clear();
    direct.command_timeout_ms = 300;
    interrupter never;
    connection c(never);
    if (!c.open(direct, password).empty()) return;
    reply get = c.command({"GET", claim_key});
    if (get && get->type == REDIS_REPLY_STRING && text_of(get.get()) == instance) {
      c.command({"DEL", claim_key});
    }
  }

  // --- the spool ----------------------------------------------------------------------------

  // Writes the queue to the spool file, or removes the file when the queue is empty. Unless
  // forced, only when the queue changed and not more often than spool_every.
  void keep_spool(bool force) {
    if (spool_path.empty()) return;
    if (!force && steady::now() - spool_kept < spool_every) return;
    std::vector<wire::spooled> bans;
    {
      scoped_hold lock(mutex);
      if (!force && !spool_dirty) return;
      spool_dirty = false;
      bans.reserve(queue.size());
      for (const auto& w : queue) bans.push_back({w.ban, w.made_ms});
    }
    spool_kept = steady::now();
    std::string failed;
    if (bans.empty()) {
      if (spool_on_disk && ::unlink(spool_path.c_str()) != 0 && errno != ENOENT) {
        failed = "cannot remove " + spool_path + ": " + std::strerror(errno);
      } else {
        spool_on_disk = false;
      }
    } else if (!replace_file(spool_path, wire::spool_text(bans))) {
      failed = "cannot keep the " + std::to_string(bans.size()) + " bans waiting in " +
               spool_path + ": " + std::strerror(errno);
    } else {
      spool_on_disk = true;
    }
    if (!failed.empty() && failed != spool_error) say(failed);
    spool_error = failed;
    if (!failed.empty()) {
      scoped_hold lock(mutex);
      spool_dirty = true;  // tried again at the next turn
    }
  }

  // The spool a previous run left, into the queue (before the threads run).
  void load_spool() {
    std::string text, why;
    if (!read_state(spool_path, text, &why)) {
      say("cannot read the bans waiting in " + spool_path + ": " + why + "; they are not sent");
      return;
    }
    if (text.empty()) return;
    spool_on_disk = true;
    std::size_t expired = 0;
    std::vector<std::string> problems;
    const std::int64_t now = wall_ms();
    auto bans = wire::parse_spool(text, now, opt.queue_limit, max_ban_seconds, &expired,
                                  &problems);
    for (const auto& p : problems) say(spool_path + ": " + p);
    const auto made = steady::now();
    {
      scoped_hold lock(mutex);
      for (auto& b : bans) {
        b.ban.origin = opt.host_name;
        queue.push_back({std::move(b.ban), b.made_ms, made, next_seq++, {}});
      }
    }
    if (!bans.empty() || expired) {
      say(std::to_string(bans.size()) + " bans waiting in " + spool_path + " since the last run" +
          (expired ? " (" + std::to_string(expired) + " more ended meanwhile)" : ""));
    }
  }

  // --- held origins -------------------------------------------------------------------------

  // The held origins as they were at change number `change` (both taken under held_mutex).
  void keep_held(const std::vector<std::string>& origins, std::uint64_t change) {
    if (held_path.empty()) return;
    scoped_hold lock(held_file_mutex);
    if (change <= held_written) return;
    held_written = change;
    std::string failed;
    if (origins.empty()) {
      if (::unlink(held_path.c_str()) != 0 && errno != ENOENT) {
        failed = "cannot remove " + held_path + ": " + std::strerror(errno);
      }
    } else if (!replace_file(held_path, wire::held_text(origins))) {
      failed = "cannot keep the held origins in " + held_path + ": " + std::strerror(errno);
    }
    if (!failed.empty() && failed != held_error) say(failed);
    held_error = failed;
  }

  void load_held() {
    std::string text, why;
    if (!read_state(held_path, text, &why)) {
      say("cannot read the held origins in " + held_path + ": " + why);
      return;
    }
    if (text.empty()) return;
    std::vector<std::string> problems;
    const auto origins = wire::parse_held(text, &problems);
    for (const auto& p : problems) say(held_path + ": " + p);
    scoped_hold lock(held_mutex);
    for (const auto& o : origins) limit.hold(o);
    if (!origins.empty()) {
      say("still holding the bans of " + std::to_string(origins.size()) +
          " origins until released (" + held_path + ")");
    }
  }

  // --- sending ------------------------------------------------------------------------------

  // Takes out of the queue what was sent (or refused for good): the entries up to seq. Those
  // dropped meanwhile for newer ones are gone already.
  void sent_up_to(std::uint64_t seq) {
    scoped_hold lock(mutex);
    while (!queue.empty() && queue.front().seq <= seq) queue.pop_front();
    spool_dirty = true;
  }

  void send_loop() {
    block_sigpipe();
    connection c(send_stop);
    retry r;
    std::vector<waiting> batch;
    for (;;) {
      if (!c.up()) {
        // Redis is away: what waits is kept on disk now, and as it changes.
        keep_spool(true);
        if (!ensure(c, "sending", send_link, r, true)) return;
      }
      settled(c, "sending", r);
      if (!renew(c, "sending", send_link, r, true)) continue;
      {
        waiting_hold lock(mutex);
        const auto idle_end = steady::now() + std::chrono::milliseconds(opt.block_ms);
        while (!stopping && queue.empty() &&
               wake.wait_until(lock.native(), idle_end) != std::cv_status::timeout) {
        }
        if (stopping) return;
        if (queue.empty()) {
          lock.unlock();
          // Idle: make sure the connection still stands, so that figures say the truth.
          if (!c.command({"PING"}) && !lost(c, "sending", send_link, r, true)) return;
          continue;
        }
        const std::size_t n = std::min(queue.size(), batch_size);
        batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      }
      std::size_t written = 0;
      const std::string refused = send(c, batch, written);
      if (!c.up()) {
        // Sent again whole on the next connection: a ban written twice is harmless.
        keep_spool(true);
        if (!lost(c, "sending", send_link, r, true)) return;
        continue;
      }
      if (!refused.empty() && transient(refused)) {
        // A replica since a failover, or a Redis still loading: another connection (the
        // sentinels asked again) will take them.
        keep_spool(true);
        if (!failed(c, "sending", send_link, r, c.where() + " answered " + refused, true)) return;
        continue;
      }
      sent_up_to(batch.back().seq);
      if (!refused.empty()) {
        // Redis answers, but will not take them (no permission, a key of another type): trying
        // again would only fail again.
        dropped += batch.size();
        say("sending: Redis refused " + std::to_string(batch.size()) +
            " bans: " + printable(refused));
        if (!pause(r.pause)) return;
        r.pause = std::min(r.pause * 2, last_backoff);
      } else {
        published += written;
        std::uint64_t streak = 0;
        bool empty = false;
        {
          scoped_hold lock(mutex);
          if (overflowing) streak = dropped_streak;
          overflowing = false;
          dropped_streak = 0;
          empty = queue.empty();
        }
        if (streak) {
          say("the spool of bans to send has room again; " + std::to_string(streak) +
              " of the oldest were dropped");
        }
        // All sent: a spool left on disk would only send them again.
        if (empty && spool_on_disk) keep_spool(true);
      }
      batch.clear();
    }
  }

  // Error replies that another connection, or the same Redis a little later, would not give.
  static bool transient(const std::string& error) {
    for (const char* word : {"READONLY", "LOADING", "MASTERDOWN", "NOAUTH", "TRYAGAIN"}) {
      if (error.rfind(word, 0) == 0) return true;
    }
    return false;
  }

  // Redis's clock in milliseconds, from a TIME reply; 0 when it is none.
  static std::uint64_t time_of(const redisReply* r) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return 0;
    return std::strtoull(text_of(r->element[0]).c_str(), nullptr, 10) * 1000 +
           std::strtoull(text_of(r->element[1]).c_str(), nullptr, 10) / 1000;
  }

  // The in-force set's members for address, of every origin. Empty with the connection closed
  // when it failed; an error reply's text in *refused.
  bool members_of(connection& c, const std::string& address, std::vector<std::string>& out,
                  std::string& refused) {
    const std::string pattern = "*\n" + wire::glob_escaped(address) + "\n*";
    std::string cursor = "0";
    std::size_t rounds = 0;
    do {
      if (++rounds > max_scan_rounds) {
        c.close_for("a ZSCAN of more than " + std::to_string(max_scan_rounds) + " rounds");
        return false;
      }
      reply r = c.command({"ZSCAN", in_force_key, cursor, "MATCH", pattern, "COUNT", "1000"});
      if (!r) return false;
      if (r->type == REDIS_REPLY_ERROR) {
        refused = "ZSCAN: " + text_of(r.get());
        return true;
      }
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
          r->element[1]->type != REDIS_REPLY_ARRAY) {
        refused = "ZSCAN: no cursor and page";
        return true;
      }
      cursor = text_of(r->element[0]);
      const redisReply* page = r->element[1];
      for (std::size_t i = 0; i < page->elements; i += 2) {
        const std::string member = text_of(page->element[i]);
        // The pattern is a sieve; the member's own address decides.
        const auto fields = wire::split_member(member);
        if (fields && fields->address == address) out.push_back(member);
      }
      if (out.size() > max_members_per_address) {
        c.close_for("more than " + std::to_string(max_members_per_address) +
                    " bans in force for " + address);
        return false;
      }
    } while (cursor != "0" && !cursor.empty());
    return true;
  }

  // With a key, an entry's XADD gains its time (Redis's, now_ms) and its signature.
  std::vector<std::string> signed_entry(std::vector<std::string> args, const char* kind,
                                        const shared_ban& ban, const std::string& seconds,
                                        std::uint64_t now_ms) const {
    if (key.empty()) return args;
    const std::string at = std::to_string(now_ms);
    std::string sig =
        sign::signature(key, kind, {ban.address, seconds, ban.origin, ban.reason, at});
    args.insert(args.end(), {"at", at, "sig", std::move(sig)});
    return args;
  }

  // Writes the bans in one transaction: XADD each to the stream, ZADD each to the in-force set
  // scored by Redis's time plus its length (less the time it waited here), ZREM for a lift the
  // address's members, and drop from the set what has expired. A reader's catch-up (a
  // transaction too) so sees each ban in both or in neither. A ban that ended while it waited
  // is not sent. Returns an error reply's text, if any; *written, the entries written.
  std::string send(connection& c, const std::vector<waiting>& batch, std::size_t& written) {
    written = 0;
    // A lift takes out what is in force for its address now; bans of the same batch before it
    // are added to it below, as the transaction adds them.
    std::map<std::string, std::vector<std::string>> lifted;
    // A ban the fleet's count made is made on every host at once: the first to claim it sends
    // it, the others hold theirs without sending it. A claim this run made already (a batch
    // sent again after a lost connection) is still its own. A user refused SET sends it anyway.
    std::set<std::uint64_t> unclaimed;
    for (const auto& w : batch) {
      if (w.claim.empty()) continue;
      const std::string claim = opt.key_prefix + ":fleet_ban:" + w.claim;
      reply r = c.command({"SET", claim, instance, "NX", "PX",
                           std::to_string(std::max<std::uint64_t>(
                               std::uint64_t{w.ban.seconds} * 1000, 60000))});
      if (!r) return {};
      if (r->type != REDIS_REPLY_NIL) continue;
      reply owner = c.command({"GET", claim});
      if (!owner) return {};
      if (text_of(owner.get()) != instance) unclaimed.insert(w.seq);
    }
    for (const auto& w : batch) {
      if (!w.ban.lift || lifted.count(w.ban.address)) continue;
      std::string refused;
      if (!members_of(c, w.ban.address, lifted[w.ban.address], refused)) return {};
      if (!refused.empty()) return refused;
    }
    reply time = c.command({"TIME"});
    if (!time) return {};
    const std::uint64_t now_ms = time_of(time.get());
    if (now_ms == 0) return "TIME: " + text_of(time.get());
    const std::string length = std::to_string(opt.stream_length);
    const auto now = steady::now();
    std::size_t commands = 0;
    auto add = [&](const std::vector<std::string>& args) {
      c.append(args);
      ++commands;
    };
    add({"MULTI"});
    for (const auto& w : batch) {
      const shared_ban& ban = w.ban;
      if (unclaimed.count(w.seq)) continue;
      if (ban.lift) {
        add(signed_entry({"XADD", bans_key, "MAXLEN", "~", length, "*", "address", ban.address,
                          "seconds", "0", "origin", ban.origin, "reason", ban.reason, "lift", "1"},
                         "lift", ban, "0", now_ms));
        auto& members = lifted[ban.address];
        if (!members.empty()) {
          std::vector<std::string> args{"ZREM", in_force_key};
          args.insert(args.end(), members.begin(), members.end());
          add(args);
          members.clear();
        }
        ++written;
        continue;
      }
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - w.made).count();
      const std::int64_t left = std::int64_t{ban.seconds} * 1000 - std::max<std::int64_t>(waited, 0);
      if (left <= 0) continue;
      const auto seconds = static_cast<std::uint32_t>((left + 999) / 1000);
      add(signed_entry({"XADD", bans_key, "MAXLEN", "~", length, "*", "address", ban.address,
                        "seconds", std::to_string(seconds), "origin", ban.origin, "reason",
                        ban.reason},
                       "ban", ban, std::to_string(seconds), now_ms));
      const std::string expiry = std::to_string(now_ms + std::uint64_t{seconds} * 1000);
      const std::string member = wire::member_of(
          ban, key.empty() ? std::string()
                           : sign::signature(key, "member",
                                             {ban.origin, ban.address, ban.reason, expiry}));
      add({"ZADD", in_force_key, expiry, member});
      if (auto l = lifted.find(ban.address); l != lifted.end()) l->second.push_back(member);
      ++written;
    }
    add({"ZREMRANGEBYSCORE", in_force_key, "-inf", std::to_string(now_ms)});
    c.append({"EXEC"});
    std::string refused;
    for (std::size_t i = 0; i < commands; ++i) {
      reply r = c.next_reply();
      if (!r) return {};
      if (r->type == REDIS_REPLY_ERROR && refused.empty()) refused = text_of(r.get());
    }
    reply done = c.next_reply();
    if (!done) return {};
    if (!refused.empty()) return refused;
    if (done->type != REDIS_REPLY_ARRAY) return "EXEC: " + text_of(done.get());
    for (std::size_t i = 0; i < done->elements; ++i) {
      if (done->element[i]->type == REDIS_REPLY_ERROR) return text_of(done->element[i]);
    }
    return {};
  }

  // --- receiving ----------------------------------------------------------------------------

  steady::time_point invalid_logged{};   // the receiver's alone
  std::uint64_t invalid_unlogged = 0;    // the receiver's alone

  // An entry that is no proof of the fleet's: unsigned, wrongly signed, replayed.
  void refuse(const std::string& where, const std::string& why) {
    ++forged;
    note_skipped(where, why);
  }

  void skip(const std::string& where, const std::string& why) {
    ++skipped;
    note_skipped(where, why);
  }

  void note_skipped(const std::string& where, const std::string& why) {
    const auto now = steady::now();
    // A peer writing garbage must not flood the log: one line a minute says how much.
    if (invalid_logged != steady::time_point{} && now - invalid_logged < std::chrono::minutes(1)) {
      ++invalid_unlogged;
      return;
    }
    say("skipped " + where + ": " + why +
        (invalid_unlogged ? " (and " + std::to_string(invalid_unlogged) + " more before it)"
                          : std::string()));
    invalid_logged = now;
    invalid_unlogged = 0;
  }

  // How an entry came: read from the stream as it was made (counted against its origin's rate),
  // or from the set of bans in force (at catch-up, or when its origin is released), whose bans
  // came over their lengths and not within the minute it takes to read them.
  enum class via { stream, in_force };

  void hand_on(const shared_ban& ban) {
    ++received;
    if (!on_received) return;
    try {
      if (on_received(ban)) ++applied;
    } catch (const std::exception& e) {
      say(std::string(ban.lift ? "lifting" : "applying") + " the ban of " + ban.address +
          " from " + ban.origin + " failed: " + printable(e.what()));
    }
  }

  void holding(const std::string& origin) {
    say("holding the bans of " + origin + ": more than " +
        std::to_string(opt.max_received_per_minute) +
        " within a minute; none of its bans or lifts is applied until it is released");
  }

  // Hands on a ban or lift of another host, unless its origin is (or now becomes) held. A lift of
  // a held origin is kept, to be applied when it is released.
  void deliver(const shared_ban& ban, via how = via::stream) {
    if (ban.origin == opt.host_name) return;
    // A release asked for meanwhile comes first: its lifts are older than this entry.
    apply_releases();
    auto verdict = wire::origin_limit::verdict::admitted;
    std::vector<std::string> now_held;
    std::uint64_t change = 0;
    {
      scoped_hold lock(held_mutex);
      if (how == via::in_force) {
        if (limit.is_held(ban.origin)) verdict = wire::origin_limit::verdict::held;
      } else {
        verdict = limit.admit(ban.origin, steady::now());
        if (verdict == wire::origin_limit::verdict::held_now) {
          now_held = limit.held();
          change = ++held_changes;
        }
      }
      if (verdict != wire::origin_limit::verdict::admitted && ban.lift) {
        auto& lifts = held_lifts[ban.origin];
        if (lifts.size() < max_held_lifts || lifts.count(ban.address)) lifts[ban.address] = ban;
      } else if (verdict == wire::origin_limit::verdict::admitted && !ban.lift) {
        // A ban taken now came after any lift kept for its address: that lift must not undo it.
        for (auto& [origin, lifts] : held_lifts) lifts.erase(ban.address);
      }
    }
    if (change) keep_held(now_held, change);
    switch (verdict) {
      case wire::origin_limit::verdict::admitted:
        hand_on(ban);
        return;
      case wire::origin_limit::verdict::held_now:
        holding(ban.origin);
        ++held;
        break;
      case wire::origin_limit::verdict::held:
        ++held;
        break;
    }
  }

  // An entry of the stream read at catch-up, counted against its origin's rate at the time it
  // was made (its id's, made_ms; Redis's clock now_ms at steady now), as a host that was running
  // then counted it. Nothing is applied.
  void count_made(const std::string& origin, std::uint64_t made_ms, std::uint64_t now_ms,
                  steady::time_point now) {
    if (origin == opt.host_name) return;
    const std::chrono::milliseconds ago(now_ms > made_ms ? now_ms - made_ms : 0);
    std::vector<std::string> now_held;
    std::uint64_t change = 0;
    {
      scoped_hold lock(held_mutex);
      if (limit.admit(origin, now - ago) != wire::origin_limit::verdict::held_now) return;
      now_held = limit.held();
      change = ++held_changes;
    }
    keep_held(now_held, change);
    holding(origin);
  }

  // The receiver's own: origins released whose bans in force are still to be applied, with the
  // number of lifts applied for each.
  std::vector<std::pair<std::string, std::size_t>> to_scan;

  // The releases asked for since the last look: each origin's kept lifts now, its bans in force
  // (they need the connection) at the receiver's next turn.
  void apply_releases() {
    std::vector<released> work;
    {
      scoped_hold lock(held_mutex);
      if (releasing.empty()) return;
      work.swap(releasing);
    }
    for (const auto& w : work) {
      for (const auto& lift : w.lifts) hand_on(lift);
      to_scan.emplace_back(w.origin, w.lifts.size());
    }
  }

  // A member of the in-force set and its score, as the ban it is at Redis's time now_ms (its
  // time left, rounded up so that a ban is never cut short); empty when it ended or is no ban
  // (skipped, counted).
  std::optional<shared_ban> in_force_ban(const std::string& member, const std::string& score,
                                         std::uint64_t now_ms) {
    const double expiry = std::strtod(score.c_str(), nullptr);
    if (!(expiry > static_cast<double>(now_ms))) return std::nullopt;
    const auto fields = wire::split_member(member);
    if (!fields) {
      skip("a ban in force", "not ORIGIN, ADDRESS and REASON on lines of their own");
      return std::nullopt;
    }
    if (!key.empty() &&
        !sign::holds(key, fields->signature, "member",
                     {fields->origin, fields->address, fields->reason,
                      std::to_string(static_cast<std::uint64_t>(expiry))})) {
      refuse("a ban in force", fields->signature.empty() ? "no signature" : "a wrong signature");
      return std::nullopt;
    }
    const double left = (expiry - static_cast<double>(now_ms) + 999) / 1000;
    auto ban = wire::accept(fields->address,
                            left > 4e9 ? std::string("4294967296")
                                       : std::to_string(std::max<std::uint64_t>(
                                             static_cast<std::uint64_t>(left), 1)),
                            fields->origin, fields->reason, opt.max_seconds);
    if (!ban) {
      skip("a ban in force", ban.cause());
      return std::nullopt;
    }
    return std::move(*ban);
  }

  // Delivers the bans in force, those of origin alone when it is not empty, scanning the set
  // (ZSCAN: each page a bounded reply, and a ban in force all along is in one of them). False
  // with the connection closed when it failed; *delivered counts what was handed on or held.
  bool scan_in_force(connection& c, const std::string& origin, std::uint64_t now_ms,
                     std::uint64_t& delivered) {
    std::vector<std::string> args{"ZSCAN", in_force_key, "0", "COUNT", "1000"};
    if (!origin.empty()) {
      args.insert(args.end(), {"MATCH", wire::glob_escaped(origin) + "\n*"});
    }
    std::size_t rounds = 0;
    do {
      if (++rounds > max_scan_rounds) {
        c.close_for("a ZSCAN of more than " + std::to_string(max_scan_rounds) + " rounds");
        return false;
      }
      reply r = c.command(args);
      if (!r) return false;
      if (r->type == REDIS_REPLY_ERROR) return refused(c, "ZSCAN", r.get());
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
          r->element[1]->type != REDIS_REPLY_ARRAY) {
        return refused(c, "ZSCAN", r.get());
      }
      args[2] = text_of(r->element[0]);
      const redisReply* page = r->element[1];
      for (std::size_t i = 0; i + 1 < page->elements; i += 2) {
        const std::string member = text_of(page->element[i]);
        if (!origin.empty() && member.rfind(origin + "\n", 0) != 0) continue;
        if (auto ban = in_force_ban(member, text_of(page->element[i + 1]), now_ms)) {
          deliver(*ban, via::in_force);
          ++delivered;
        }
      }
    } while (args[2] != "0" && !args[2].empty());
    return true;
  }

  // Counts the stream's entries up to end_id against their origins' rates (count_made), page by
  // page, so that an origin that flooded the fleet is held here too before its bans in force
  // are taken. False with the connection closed when it failed.
  bool count_stream(connection& c, const std::string& end_id, std::uint64_t now_ms) {
    if (end_id == "0-0") return true;
    const auto now = steady::now();
    const std::string count = std::to_string(batch_size);
    std::string from = "-";
    for (std::size_t rounds = 1;; ++rounds) {
      if (rounds > max_scan_rounds) {
        c.close_for("a stream of more than " + std::to_string(max_scan_rounds) + " pages");
        return false;
      }
      reply r = c.command({"XRANGE", bans_key, from, end_id, "COUNT", count});
      if (!r) return false;
      if (r->type == REDIS_REPLY_ERROR) return refused(c, "XRANGE", r.get());
      if (r->type != REDIS_REPLY_ARRAY) return true;
      std::string last;
      for (std::size_t i = 0; i < r->elements; ++i) {
        const redisReply* entry = r->element[i];
        if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) continue;
        last = text_of(entry->element[0]);
        const redisReply* fields = entry->element[1];
        if (fields->type != REDIS_REPLY_ARRAY) continue;
        for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
          if (text_of(fields->element[f]) != "origin") continue;
          const std::string origin = wire::without_controls(text_of(fields->element[f + 1]));
          if (!origin.empty() && origin.size() <= max_origin_bytes) {
            count_made(origin, wire::id_ms(last), now_ms, now);
          }
          break;
        }
      }
      if (r->elements < batch_size || !wire::is_stream_id(last)) return true;
      from = "(" + last;
    }
  }

  // Where to read the stream from on a new connection. When the stream no longer holds the
  // entry after the last one handled (or none was handled), the bans still in force are
  // delivered first, and the stream is read on from its end as it was before they were read: a
  // ban made or lifted meanwhile comes after it, and is delivered (again) from the stream.
  bool sync(connection& c) {
    std::string cursor;
    {
      scoped_hold lock(mutex);
      cursor = last_id;
    }
    bool gap = cursor.empty();
    if (!gap) {
      reply first = c.command({"XRANGE", bans_key, "-", "+", "COUNT", "1"});
      if (!first) return false;
      if (first->type == REDIS_REPLY_ERROR) return refused(c, "XRANGE", first.get());
      gap = first->type != REDIS_REPLY_ARRAY || first->elements == 0 ||
            first->element[0]->type != REDIS_REPLY_ARRAY || first->element[0]->elements == 0 ||
            wire::later(text_of(first->element[0]->element[0]), cursor);
    }
    if (!gap) return true;
    // One transaction, so that a ban is in the snapshot of the set or after its end in the
    // stream, never in both (delivered twice) nor in neither (lost). The snapshot takes a page
    // of the set; a set larger than that is read on page by page after it, where a ban made
    // meanwhile may come twice.
    reply time = c.command({"TIME"});
    if (!time) return false;
    const std::uint64_t now_ms = time_of(time.get());
    if (now_ms == 0) return refused(c, "TIME", time.get());
    const std::string page_size = std::to_string(in_force_page);
    c.append({"MULTI"});
    c.append({"XREVRANGE", bans_key, "+", "-", "COUNT", "1"});
    c.append({"ZRANGEBYSCORE", in_force_key, "(" + std::to_string(now_ms), "+inf", "WITHSCORES",
              "LIMIT", "0", page_size});
    c.append({"EXEC"});
    std::string refusal;
    for (const char* what : {"MULTI", "XREVRANGE", "ZRANGEBYSCORE"}) {
      reply r = c.next_reply();
      if (!r) return false;
      if (r->type == REDIS_REPLY_ERROR && refusal.empty()) {
        refusal = std::string(what) + ": " + printable(text_of(r.get()));
      }
    }
    reply done = c.next_reply();
    if (!done) return false;
    if (!refusal.empty()) {
      c.close_for("Redis refused " + refusal);
      return false;
    }
    if (done->type != REDIS_REPLY_ARRAY || done->elements != 2) {
      return refused(c, "EXEC", done.get());
    }
    const redisReply* end = done->element[0];
    if (end->type == REDIS_REPLY_ERROR) return refused(c, "XREVRANGE", end);
    if (done->element[1]->type != REDIS_REPLY_ARRAY) {
      return refused(c, "ZRANGEBYSCORE", done->element[1]);
    }
    std::string end_id = "0-0";
    if (end->type == REDIS_REPLY_ARRAY && end->elements == 1 &&
        end->element[0]->type == REDIS_REPLY_ARRAY && end->element[0]->elements == 2 &&
        wire::is_stream_id(text_of(end->element[0]->element[0]))) {
      end_id = text_of(end->element[0]->element[0]);
    }
    if (!count_stream(c, end_id, now_ms)) return false;
    // The set is ordered by score, then member: a page goes on after the last one delivered.
    std::uint64_t delivered = 0;
    std::string score = "(" + std::to_string(now_ms), member;
    std::size_t ties = 0;  // members of the last page's last score delivered, before member
    reply page(done.release());
    const redisReply* items = page->element[1];
    for (std::size_t rounds = 1;; ++rounds) {
      std::size_t taken = 0;
      for (std::size_t i = 0; i + 1 < items->elements; i += 2) {
        const std::string m = text_of(items->element[i]), sc = text_of(items->element[i + 1]);
        if (sc == score && !member.empty() && m <= member) continue;  // delivered before
        ties = sc == score ? ties + 1 : 1;
        score = sc;
        member = m;
        ++taken;
        if (auto ban = in_force_ban(m, sc, now_ms)) {
          deliver(*ban, via::in_force);
          ++delivered;
        }
      }
      if (items->elements / 2 < in_force_page || taken == 0) break;
      if (rounds >= max_scan_rounds) {
        c.close_for("bans in force of more than " + std::to_string(max_scan_rounds) + " pages");
        return false;
      }
      page = c.command({"ZRANGEBYSCORE", in_force_key, score, "+inf", "WITHSCORES", "LIMIT", "0",
                        std::to_string(in_force_page + ties)});
      if (!page) return false;
      if (page->type != REDIS_REPLY_ARRAY) return refused(c, "ZRANGEBYSCORE", page.get());
      items = page.get();
    }
    say("caught up with " + std::to_string(delivered) + " bans in force");
    behind_ms = 0;
    scoped_hold lock(mutex);
    last_id = end_id;
    return true;
  }

  // The bans in force of the origins released, once their lifts are applied. False with the
  // connection closed when it failed; what is left is done on the next connection.
  bool scan_released(connection& c) {
    while (!to_scan.empty()) {
      reply time = c.command({"TIME"});
      if (!time) return false;
      const std::uint64_t now_ms = time_of(time.get());
      if (now_ms == 0) return refused(c, "TIME", time.get());
      // A copy: a release asked for meanwhile adds to to_scan while its bans are delivered.
      const auto [origin, lifts] = to_scan.front();
      std::uint64_t delivered = 0;
      if (!scan_in_force(c, origin, now_ms, delivered)) return false;
      say("released " + origin + ": applied its " + std::to_string(lifts) +
          " lifts made while held and its " + std::to_string(delivered) + " bans in force");
      to_scan.erase(to_scan.begin());
    }
    return true;
  }

  // An error reply, or a reply that is none of what was asked: the connection is dropped, and
  // the failure says why.
  bool refused(connection& c, const std::string& what, const redisReply* r) {
    c.close_for("Redis refused " + what + ": " + printable(text_of(r)));
    return false;
  }

  // now_ms: Redis's clock just after the entry was read.
  void handle_entry(const redisReply* entry, std::uint64_t now_ms) {
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) return;
    const std::string id = text_of(entry->element[0]);
    const redisReply* fields = entry->element[1];
    std::string_view address, seconds, origin, reason, lift, at, sig;
    bool has[5] = {false, false, false, false, false};
    if (fields->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i + 1 < fields->elements; i += 2) {
        const redisReply* k = fields->element[i];
        const redisReply* v = fields->element[i + 1];
        if (k->type != REDIS_REPLY_STRING || v->type != REDIS_REPLY_STRING) continue;
        const std::string_view name(k->str, k->len), value(v->str, v->len);
        if (name == "address") address = value, has[0] = true;
        if (name == "seconds") seconds = value, has[1] = true;
        if (name == "origin") origin = value, has[2] = true;
        if (name == "reason") reason = value, has[3] = true;
        if (name == "lift") lift = value, has[4] = true;
        if (name == "at") at = value;
        if (name == "sig") sig = value;
      }
    }
    std::string refusal;
    if (!key.empty() && has[0] && has[1] && has[2] && has[3]) {
      refusal = unproven(id, has[4] ? "lift" : "ban", {address, seconds, origin, reason, at}, at,
                         sig);
    }
    if (!refusal.empty()) {
      refuse("entry " + wire::without_controls(id), refusal);
    } else if (!(has[0] && has[1] && has[2] && has[3])) {
      skip("entry " + wire::without_controls(id), "address, seconds, origin or reason missing");
    } else if (has[4]) {
      // A lift has no length to cut: late or not, it lifts what is banned here now.
      if (lift != "1") {
        skip("entry " + wire::without_controls(id),
             "lift \"" + wire::without_controls(lift.substr(0, 24)) + "\" is not 1");
      } else if (auto l = wire::accept_lift(address, seconds, origin, reason)) {
        deliver(*l);
      } else {
        skip("entry " + wire::without_controls(id), l.cause());
      }
    } else if (auto ban = wire::accept(address, seconds, origin, reason, opt.max_seconds)) {
      // The id is Redis's time when the entry was made: what has passed since comes off the
      // length, so that a host that resumes late never bans for longer than the origin did.
      const std::uint64_t made = wire::id_ms(id);
      const std::uint64_t length_ms = std::uint64_t{ban->seconds} * 1000;
      const std::uint64_t passed = now_ms > made ? now_ms - made : 0;
      if (passed < length_ms) {
        ban->seconds = static_cast<std::uint32_t>((length_ms - passed + 999) / 1000);
        deliver(*ban);
      }
    } else {
      skip("entry " + wire::without_controls(id), ban.cause());
    }
    scoped_hold lock(mutex);
    last_id = id;
  }

  sign::replay_guard guard{sign::default_max_age_ms};  // the receiver's alone

  // Why an entry of the stream (id) is no proof of the fleet's, "" when it is: its signature
  // over kind, fields and at holds, at lies within the bound of the id's time, and the
  // signature was not seen before. The receiver's thread.
  std::string unproven(const std::string& id, const char* kind,
                       std::initializer_list<std::string_view> fields, std::string_view at,
                       std::string_view sig) {
    if (sig.empty() || at.empty()) return "no signature";
    if (!sign::holds(key, sig, kind, fields)) return "a wrong signature";
    std::uint64_t at_ms = 0;
    const auto [end, error] = std::from_chars(at.data(), at.data() + at.size(), at_ms);
    if (error != std::errc() || end != at.data() + at.size()) return "a wrong signature";
    const std::uint64_t id_ms = wire::id_ms(id);
    if (std::string late = sign::outside(at_ms, id_ms, opt.signed_within_ms); !late.empty()) {
      return late;
    }
    if (!guard.first(sig, at_ms, id_ms)) return "a signature seen before: replayed";
    return {};
  }

  // How far the stream's newest entry is ahead of last, by the ids' clock; 0 when it is not.
  // Asked only when a read came back full, so a receiver that keeps up never asks.
  bool measure_behind(connection& c, const std::string& last) {
    reply r = c.command({"XREVRANGE", bans_key, "+", "-", "COUNT", "1"});
    if (!r) return false;
    std::uint64_t newest = 0;
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 &&
        r->element[0]->type == REDIS_REPLY_ARRAY && r->element[0]->elements == 2) {
      newest = wire::id_ms(text_of(r->element[0]->element[0]));
    }
    const std::uint64_t at = wire::id_ms(last);
    behind_ms = newest > at ? newest - at : 0;
    return true;
  }

  void receive_loop() {
    block_sigpipe();
    connection c(receive_stop, opt.block_ms);
    retry r;
    const std::string block = std::to_string(opt.block_ms);
    // Fewer entries a read after a reply too long to take (a peer's entries of megabytes), so
    // that the stream is read on past them.
    std::size_t count = batch_size;
    for (;;) {
      if (!c.up()) {
        if (!ensure(c, "receiving", receive_link, r, false, false)) return;
        if (!sync(c)) {
          if (!lost(c, "receiving", receive_link, r)) return;
          continue;
        }
        receive_link.up = true;
      }
      settled(c, "receiving", r);
      if (!renew(c, "receiving", receive_link, r)) continue;
      apply_releases();
      if (!scan_released(c)) {
        if (!lost(c, "receiving", receive_link, r)) return;
        continue;
      }
      std::string cursor;
      {
        scoped_hold lock(mutex);
        cursor = last_id;
      }
      // TIME waits behind the XREAD on this connection, so it tells the time the entries came.
      c.append({"XREAD", "COUNT", std::to_string(count), "BLOCK", block, "STREAMS", bans_key,
                cursor});
      c.append({"TIME"});
      reply got = c.next_reply();
      reply time = got ? c.next_reply() : nullptr;
      if (got && !time) got.reset();
      if (!got) {
        if (c.error().rfind("Redis answered a reply of more than", 0) == 0) {
          count = std::max<std::size_t>(count / 10, 1);
        }
        if (!lost(c, "receiving", receive_link, r)) return;
        continue;
      }
      if (got->type == REDIS_REPLY_ERROR) {
        refused(c, "XREAD", got.get());
        if (!lost(c, "receiving", receive_link, r)) return;
        continue;
      }
      if (got->type != REDIS_REPLY_ARRAY) {  // nil: nothing new within the block
        behind_ms = 0;
        continue;
      }
      const std::uint64_t now_ms = time_of(time.get());
      for (std::size_t s = 0; s < got->elements; ++s) {
        const redisReply* stream = got->element[s];
        if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
        const redisReply* entries = stream->element[1];
        if (entries->type != REDIS_REPLY_ARRAY) continue;
        if (entries->elements < count) {
          behind_ms = 0;
        } else {
          const redisReply* tail = entries->element[entries->elements - 1];
          // What was read is still handled when this fails; the next connection reads on.
          if (tail->type == REDIS_REPLY_ARRAY && tail->elements == 2) {
            measure_behind(c, text_of(tail->element[0]));
          }
        }
        for (std::size_t i = 0; i < entries->elements; ++i) {
          handle_entry(entries->element[i], now_ms);
        }
      }
      count = batch_size;
      if (!c.up() && !lost(c, "receiving", receive_link, r)) return;
    }
  }
};

client::client() : impl_(std::make_unique<impl>()) {}

client::~client() { stop(); }

status client::start(const options& o, received_fn on_received, log_fn log,
                     const std::string& resume_after) {
  if (impl_->started) return status::failed("already started");
  auto password = read_password(o);
  if (!password) return password.failure();
  auto key = sign::read_key(o);
  if (!key) return key.failure();
  if (!resume_after.empty() && !wire::is_stream_id(resume_after)) {
    return status::failed("\"" + wire::without_controls(resume_after) + "\" is no stream id");
  }
  impl& i = *impl_;
  i.started = true;
  i.opt = o;
  i.password = std::move(*password);
  i.key = std::move(*key);
  i.guard = sign::replay_guard(o.signed_within_ms);
  i.on_received = std::move(on_received);
  i.log = std::move(log);
  i.bans_key = o.key_prefix + ":bans";
  i.in_force_key = o.key_prefix + ":in_force";
  i.claim_key = o.key_prefix + ":host:" + o.host_name;
  i.instance = random_id();
  if (!o.state_dir.empty()) {
    i.spool_path = o.state_dir + "/share.spool";
    i.held_path = o.state_dir + "/share.held";
  }
  {
    scoped_hold lock(i.mutex);
    i.last_id = resume_after;
  }
  {
    scoped_hold lock(i.held_mutex);
    i.limit = wire::origin_limit(o.max_received_per_minute);
  }
  // A host that does not send leaves the spool to a run that does.
  if (o.publish && !i.spool_path.empty()) i.load_spool();
  if (!i.held_path.empty()) i.load_held();
  i.running = true;
  if (o.publish) i.sender = std::thread([&i] { i.send_loop(); });
  if (o.receive) i.receiver = std::thread([&i] { i.receive_loop(); });
  return status::ok();
}

bool client::publish(shared_ban ban, std::string claim) {
  impl& i = *impl_;
  if (!i.running || !i.opt.publish) return false;
  if (ban.origin.empty()) ban.origin = i.opt.host_name;
  if (ban.origin != i.opt.host_name) return false;
  ban.reason = wire::without_controls(ban.reason);
  if (ban.reason.size() > max_reason_bytes) ban.reason.resize(max_reason_bytes);
  auto checked = ban.lift ? wire::accept_lift(ban.address, "0", ban.origin, ban.reason)
                          : wire::accept(ban.address, std::to_string(ban.seconds), ban.origin,
                                         ban.reason, max_ban_seconds);
  if (!checked) return false;
  std::string first_dropped;
  {
    scoped_hold lock(i.mutex);
    if (i.stopping || i.opt.queue_limit == 0) return false;
    if (i.queue.size() >= i.opt.queue_limit) {
      ++i.dropped_streak;
      ++i.dropped;
      if (!i.overflowing) first_dropped = i.queue.front().ban.address;
      i.overflowing = true;
      i.queue.pop_front();
    }
    i.queue.push_back({std::move(*checked), wall_ms(), steady::now(), i.next_seq++,
                       std::move(claim)});
    i.spool_dirty = true;
  }
  i.wake.notify_all();
  if (!first_dropped.empty()) {
    i.say("the spool of bans to send is full (" + std::to_string(i.opt.queue_limit) +
          " waiting for Redis); dropping the oldest until it has room, first " + first_dropped);
  }
  return true;
}

bool client::release(const std::string& origin) {
  impl& i = *impl_;
  std::vector<std::string> now_held;
  std::uint64_t change = 0;
  {
    scoped_hold lock(i.held_mutex);
    if (!i.limit.release(origin)) return false;
    now_held = i.limit.held();
    change = ++i.held_changes;
    // The receiver applies what it kept and what Redis still holds in force of it.
    impl::released r{origin, {}};
    if (auto l = i.held_lifts.find(origin); l != i.held_lifts.end()) {
      for (auto& [address, lift] : l->second) r.lifts.push_back(std::move(lift));
      i.held_lifts.erase(l);
    }
    i.releasing.push_back(std::move(r));
  }
  i.keep_held(now_held, change);
  i.say("released " + wire::without_controls(origin) +
        ": its bans and lifts are applied again, and those of its bans still in force and its "
        "lifts made while held are applied now");
  return true;
}

void client::stop() {
  impl& i = *impl_;
  if (!i.running.exchange(false)) return;
  {
    scoped_hold lock(i.mutex);
    i.stopping = true;
  }
  i.wake.notify_all();
  i.send_stop.stop();
  i.receive_stop.stop();
  if (i.sender.joinable()) i.sender.join();
  if (i.receiver.joinable()) i.receiver.join();
  i.give_back_name();
  // What was not sent waits on disk for the next start; nothing waiting, no file.
  if (i.opt.publish) i.keep_spool(true);
  i.went_down(i.send_link);
  i.went_down(i.receive_link);
}

figures client::figures_now() const {
  const impl& i = *impl_;
  figures f;
  const bool send_ok = !i.opt.publish || i.send_link.up;
  const bool receive_ok = !i.opt.receive || i.receive_link.up;
  f.connected = i.running && send_ok && receive_ok;
  if (f.connected) {
    f.connected_since = std::max(i.opt.publish ? i.send_link.since.load() : 0,
                                 i.opt.receive ? i.receive_link.since.load() : 0);
  }
  f.published = i.published;
  f.received = i.received;
  f.dropped = i.dropped;
  f.applied = i.applied;
  f.held = i.held;
  f.skipped = i.skipped;
  f.refused = i.forged;
  f.behind_ms = i.behind_ms;
  {
    scoped_hold lock(i.mutex);
    f.master = !i.receive_link.where.empty() ? i.receive_link.where : i.send_link.where;
    f.spooled = i.queue.size();
  }
  scoped_hold lock(i.held_mutex);
  f.held_origins = i.limit.held();
  return f;
}

void client::register_figures(::quorvan::figures::registry& registry) {
  namespace fig = ::quorvan::figures;
  const impl* i = impl_.get();
  auto count = [&](const char* name, const char* help, fig::labels with,
                   const std::atomic<std::uint64_t>& value) {
    impl_->registered.push_back(registry.computed(name, help, fig::kind::counter, with,
                                                  [&value] { return static_cast<double>(value.load()); }));
  };
  const char* entries = "Entries of the fleet's stream by direction and what became of them";
  count("thornwall_share_entries_total", entries, {{"direction", "sent"}, {"result", "published"}},
        i->published);
  count("thornwall_share_entries_total", entries, {{"direction", "sent"}, {"result", "dropped"}},
        i->dropped);
  // Of the entries handed on, those that changed nothing here (a ban in force already, say);
  // the two counters are read apart, so the difference never goes below 0.
  impl_->registered.push_back(registry.computed(
      "thornwall_share_entries_total", entries, fig::kind::counter,
      {{"direction", "received"}, {"result", "unchanged"}}, [i] {
        const std::uint64_t applied = i->applied.load(), received = i->received.load();
        return static_cast<double>(received > applied ? received - applied : 0);
      }));
  count("thornwall_share_entries_total", entries, {{"direction", "received"}, {"result", "applied"}},
        i->applied);
  count("thornwall_share_entries_total", entries, {{"direction", "received"}, {"result", "skipped"}},
        i->skipped);
  count("thornwall_share_entries_total", entries, {{"direction", "received"}, {"result", "held"}},
        i->held);
  count("thornwall_share_entries_total", entries,
        {{"direction", "received"}, {"result", "refused"}}, i->forged);
  impl_->registered.push_back(registry.computed(
      "thornwall_share_behind_seconds", "How far behind the fleet's newest entry this host reads",
      fig::kind::gauge, {}, [i] { return static_cast<double>(i->behind_ms.load()) / 1000; }));
  impl_->registered.push_back(registry.computed(
      "thornwall_share_connected", "1 while every connection to Redis it needs is up",
      fig::kind::gauge, {}, [this] { return figures_now().connected ? 1.0 : 0.0; }));
  impl_->registered.push_back(registry.computed(
      "thornwall_share_spooled", "This host's bans waiting to be sent", fig::kind::gauge, {},
      [i] {
        scoped_hold lock(i->mutex);
        return static_cast<double>(i->queue.size());
      }));
}

std::string client::last_id() const {
  scoped_hold lock(impl_->mutex);
  return impl_->last_id;
}

std::string load_position(const std::string& state_dir, const client::log_fn& log) {
  const std::string path = state_dir + "/share.last_id";
  std::string text, why;
  if (!read_state(path, text, &why)) {
    if (log) log("share: cannot read " + path + ": " + why + "; catching up with the bans in force");
    return {};
  }
  const std::string id = text.substr(0, text.find('\n'));
  if (text.empty() || wire::is_stream_id(id)) return id;
  if (log) {
    log("share: " + path + " holds no stream id (\"" + printable(id) +
        "\"); catching up with the bans in force instead");
  }
  return {};
}

bool keep_position(const std::string& state_dir, const std::string& id) {
  return replace_file(state_dir + "/share.last_id", id + "\n");
}

}  // namespace quorvan::share
