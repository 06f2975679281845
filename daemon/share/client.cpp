#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "durable_file.hpp"
#include "share/connection.hpp"
#include "share/share.hpp"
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

}  // namespace

struct client::impl {
  // A ban of this host waiting to be sent.
  struct waiting {
    shared_ban ban;
    std::int64_t made_ms = 0;  // wall clock, for the spool on disk
    steady::time_point made;   // for the time it waited here
    std::uint64_t seq = 0;     // its place in the queue, which only grows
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
  received_fn on_received;
  log_fn log;
  std::string bans_key, in_force_key;
  std::string spool_path, held_path;  // "" when nothing is kept

  interrupter send_stop, receive_stop;
  bool started = false;  // the owner's thread alone
  std::atomic<bool> running{false};
  link send_link, receive_link;
  std::atomic<std::uint64_t> published{0}, received{0}, applied{0}, dropped{0}, held{0},
      skipped{0}, behind_ms{0};

  mutable std::mutex mutex;
  std::condition_variable wake;       // a ban queued, or stopping
  bool stopping = false;              // guarded by mutex
  std::deque<waiting> queue;          // guarded by mutex: this host's bans not yet sent, oldest
                                      // first; the sender's batch stays in it until it is sent
  std::uint64_t next_seq = 1;         // guarded by mutex
  bool spool_dirty = false;           // guarded by mutex: queue changed since the spool was kept
  bool overflowing = false;           // guarded by mutex: dropping since the last ban sent
  std::uint64_t dropped_streak = 0;   // guarded by mutex
  std::string last_id;                // guarded by mutex

  // The sender's while it runs, the owner's before start() and after stop() joined it.
  bool spool_on_disk = false;         // the spool file may hold bans
  std::string spool_error;            // the last failure to keep it, said once
  steady::time_point spool_kept{};

  // Held origins: taken by the receiver, let go by release() from any thread.
  // share.held is written outside held_mutex (an fsync must not stall figures_now()), in the
  // order of the changes: a snapshot older than the one on disk is not written.
  mutable std::mutex held_mutex;
  wire::origin_limit limit{1};        // guarded by held_mutex
  std::uint64_t held_changes = 0;     // guarded by held_mutex
  std::mutex held_file_mutex;
  std::uint64_t held_written = 0;     // guarded by held_file_mutex
  std::string held_error;             // guarded by held_file_mutex

  std::thread sender, receiver;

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
        std::unique_lock lock(mutex);
        const auto slice = spooling ? std::min<steady::duration>(left, spool_every) : left;
        if (wake.wait_for(lock, slice, [&] { return stopping; })) return false;
      }
      if (spooling) keep_spool(false);
    }
  }

  // ready: whether the link counts as up now; the receiving one is up once it has caught up, so
  // that what is written after it says so is read from the stream in order.
  void came_up(connection& c, const char* role, link& l, bool ready) {
    say(std::string(role) + ": connected to " + c.where());
    {
      std::lock_guard lock(mutex);
      l.where = c.where();
    }
    l.since = std::time(nullptr);
    l.up = ready;
  }

  void went_down(link& l) {
    l.up = false;
    l.since = 0;
    std::lock_guard lock(mutex);
    l.where.clear();
  }

  // Keeps a connection up: one line per outage, not one per attempt.
  bool ensure(connection& c, const char* role, link& l, std::string& outage,
              std::chrono::milliseconds& backoff, bool spooling = false, bool ready = true) {
    while (!c.up()) {
      went_down(l);
      const std::string why = c.open(opt, password);
      if (why.empty()) {
        came_up(c, role, l, ready);
        outage.clear();
        backoff = first_backoff;
        return true;
      }
      if (why == "stopping") return false;
      if (why != outage) say(std::string(role) + ": " + printable(why) + " (trying again)");
      outage = why;
      if (!pause(backoff, spooling)) return false;
      backoff = std::min(backoff * 2, last_backoff);
    }
    return true;
  }

  void lost(connection& c, const char* role, link& l) {
    went_down(l);
    if (c.error() != "stopping") {
      say(std::string(role) + ": lost " + c.where() + ": " + printable(c.error()) +
          " (trying again)");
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
      std::lock_guard lock(mutex);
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
      std::lock_guard lock(mutex);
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
    for (auto& b : bans) {
      b.ban.origin = opt.host_name;
      queue.push_back({std::move(b.ban), b.made_ms, made, next_seq++});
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
    std::lock_guard lock(held_file_mutex);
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
    std::lock_guard lock(held_mutex);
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
    std::lock_guard lock(mutex);
    while (!queue.empty() && queue.front().seq <= seq) queue.pop_front();
    spool_dirty = true;
  }

  void send_loop() {
    block_sigpipe();
    connection c(send_stop);
    std::string outage;
    auto backoff = first_backoff;
    std::vector<waiting> batch;
    for (;;) {
      if (!c.up()) {
        // Redis is away: what waits is kept on disk now, and as it changes.
        keep_spool(true);
        if (!ensure(c, "sending", send_link, outage, backoff, true)) return;
      }
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(opt.block_ms),
                      [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        if (queue.empty()) {
          lock.unlock();
          // Idle: make sure the connection still stands, so that figures say the truth.
          if (!c.command({"PING"})) lost(c, "sending", send_link);
          continue;
        }
        const std::size_t n = std::min(queue.size(), batch_size);
        batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      }
      std::size_t written = 0;
      const std::string refused = send(c, batch, written);
      if (!c.up()) {
        // Sent again whole on the next connection: a ban written twice is harmless.
        lost(c, "sending", send_link);
        continue;
      }
      if (!refused.empty() && transient(refused)) {
        // A replica since a failover, or a Redis still loading: another connection (the
        // sentinels asked again) will take them.
        say("sending: " + c.where() + " answered " + printable(refused) +
            " (trying again)");
        c.close();
        went_down(send_link);
        keep_spool(true);
        if (!pause(backoff, true)) return;
        backoff = std::min(backoff * 2, last_backoff);
        continue;
      }
      sent_up_to(batch.back().seq);
      if (!refused.empty()) {
        // Redis answers, but will not take them (no permission, a key of another type): trying
        // again would only fail again.
        dropped += batch.size();
        say("sending: Redis refused " + std::to_string(batch.size()) +
            " bans: " + printable(refused));
        if (!pause(backoff)) return;
        backoff = std::min(backoff * 2, last_backoff);
      } else {
        published += written;
        std::uint64_t streak = 0;
        bool empty = false;
        {
          std::lock_guard lock(mutex);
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
    do {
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
    } while (cursor != "0" && !cursor.empty());
    return true;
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
      if (ban.lift) {
        add({"XADD", bans_key, "MAXLEN", "~", length, "*", "address", ban.address, "seconds", "0",
             "origin", ban.origin, "reason", ban.reason, "lift", "1"});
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
      add({"XADD", bans_key, "MAXLEN", "~", length, "*", "address", ban.address, "seconds",
           std::to_string(seconds), "origin", ban.origin, "reason", ban.reason});
      add({"ZADD", in_force_key, std::to_string(now_ms + std::uint64_t{seconds} * 1000),
           wire::member_of(ban)});
      if (auto l = lifted.find(ban.address); l != lifted.end()) {
        l->second.push_back(wire::member_of(ban));
      }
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

  void skip(const std::string& where, const std::string& why) {
    ++skipped;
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

  // Hands on a ban or lift of another host, unless its origin is (or now becomes) held. At
  // catch-up the rate is not counted: the bans in force came over their lengths, not within the
  // minute it takes to read them; a held origin stays held all the same.
  void deliver(const shared_ban& ban, bool catching_up = false) {
    if (ban.origin == opt.host_name) return;
    auto verdict = wire::origin_limit::verdict::admitted;
    std::vector<std::string> now_held;
    std::uint64_t change = 0;
    {
      std::lock_guard lock(held_mutex);
      if (catching_up) {
        if (limit.is_held(ban.origin)) verdict = wire::origin_limit::verdict::held;
      } else {
        verdict = limit.admit(ban.origin, steady::now());
        if (verdict == wire::origin_limit::verdict::held_now) {
          now_held = limit.held();
          change = ++held_changes;
        }
      }
    }
    if (change) keep_held(now_held, change);
    switch (verdict) {
      case wire::origin_limit::verdict::admitted:
        ++received;
        if (on_received) {
          try {
            if (on_received(ban)) ++applied;
          } catch (const std::exception& e) {
            say(std::string(ban.lift ? "lifting" : "applying") + " the ban of " + ban.address +
                " from " + ban.origin + " failed: " + printable(e.what()));
          }
        }
        return;
      case wire::origin_limit::verdict::held_now:
        say("holding the bans of " + ban.origin + ": more than " +
            std::to_string(opt.max_received_per_minute) +
            " within a minute; none of its bans or lifts is applied until it is released");
        ++held;
        break;
      case wire::origin_limit::verdict::held:
        ++held;
        break;
    }
  }

  // Where to read the stream from on a new connection. When the stream no longer holds the
  // entry after the last one handled (or none was handled), the bans still in force are
  // delivered first, and the stream is read from its end as it was before they were read.
  bool sync(connection& c) {
    std::string cursor;
    {
      std::lock_guard lock(mutex);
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
    // stream, never in both (delivered twice) nor in neither (lost).
    reply time = c.command({"TIME"});
    if (!time) return false;
    const std::uint64_t now_ms = time_of(time.get());
    if (now_ms == 0) return refused(c, "TIME", time.get());
    c.append({"MULTI"});
    c.append({"XREVRANGE", bans_key, "+", "-", "COUNT", "1"});
    c.append({"ZRANGEBYSCORE", in_force_key, "(" + std::to_string(now_ms), "+inf", "WITHSCORES"});
    c.append({"EXEC"});
    for (int i = 0; i < 3; ++i) {
      reply r = c.next_reply();
      if (!r) return false;
      if (r->type == REDIS_REPLY_ERROR) return refused(c, "MULTI", r.get());
    }
    reply done = c.next_reply();
    if (!done) return false;
    if (done->type != REDIS_REPLY_ARRAY || done->elements != 2) {
      return refused(c, "EXEC", done.get());
    }
    const redisReply* end = done->element[0];
    const redisReply* page = done->element[1];
    if (end->type == REDIS_REPLY_ERROR) return refused(c, "XREVRANGE", end);
    if (page->type != REDIS_REPLY_ARRAY) return refused(c, "ZRANGEBYSCORE", page);
    std::string end_id = "0-0";
    if (end->type == REDIS_REPLY_ARRAY && end->elements == 1 &&
        end->element[0]->type == REDIS_REPLY_ARRAY && end->element[0]->elements == 2) {
      end_id = text_of(end->element[0]->element[0]);
    }
    std::uint64_t delivered = 0;
    for (std::size_t i = 0; i + 1 < page->elements; i += 2) {
      const std::string member = text_of(page->element[i]);
      const double expiry = std::strtod(text_of(page->element[i + 1]).c_str(), nullptr);
      const auto fields = wire::split_member(member);
      if (!fields) {
        skip("a ban in force", "not ORIGIN, ADDRESS and REASON on lines of their own");
        continue;
      }
      // Rounded up: a ban is never cut short by the rounding.
      const double left = (expiry - static_cast<double>(now_ms) + 999) / 1000;
      std::string why;
      auto ban = wire::accept(fields->address,
                              left > 4e9 ? std::string("4294967296")
                                         : std::to_string(std::max<std::uint64_t>(
                                               static_cast<std::uint64_t>(left), 1)),
                              fields->origin, fields->reason, opt.max_seconds, &why);
      if (!ban) {
        skip("a ban in force", why);
        continue;
      }
      deliver(*ban, true);
      ++delivered;
    }
    say("caught up with " + std::to_string(delivered) + " bans in force");
    behind_ms = 0;
    std::lock_guard lock(mutex);
    last_id = end_id;
    return true;
  }

  bool refused(connection& c, const std::string& what, const redisReply* r) {
    say("receiving: Redis refused " + what + ": " + printable(text_of(r)));
    c.close();
    return false;
  }

  // now_ms: Redis's clock just after the entry was read.
  void handle_entry(const redisReply* entry, std::uint64_t now_ms) {
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) return;
    const std::string id = text_of(entry->element[0]);
    const redisReply* fields = entry->element[1];
    std::string_view address, seconds, origin, reason, lift;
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
      }
    }
    std::string why;
    if (!(has[0] && has[1] && has[2] && has[3])) {
      skip("entry " + wire::without_controls(id), "address, seconds, origin or reason missing");
    } else if (has[4]) {
      // A lift has no length to cut: late or not, it lifts what is banned here now.
      if (lift != "1") {
        skip("entry " + wire::without_controls(id),
             "lift \"" + wire::without_controls(lift.substr(0, 24)) + "\" is not 1");
      } else if (auto l = wire::accept_lift(address, seconds, origin, reason, &why)) {
        deliver(*l);
      } else {
        skip("entry " + wire::without_controls(id), why);
      }
    } else if (auto ban = wire::accept(address, seconds, origin, reason, opt.max_seconds, &why)) {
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
      skip("entry " + wire::without_controls(id), why);
    }
    std::lock_guard lock(mutex);
    last_id = id;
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
    std::string outage;
    auto backoff = first_backoff;
    const std::string block = std::to_string(opt.block_ms);
    const std::string count = std::to_string(batch_size);
    for (;;) {
      if (!c.up()) {
        if (!ensure(c, "receiving", receive_link, outage, backoff, false, false)) return;
        if (!sync(c)) {
          went_down(receive_link);
          if (c.error() == "stopping" || !pause(backoff)) return;
          backoff = std::min(backoff * 2, last_backoff);
          continue;
        }
        receive_link.up = true;
      }
      std::string cursor;
      {
        std::lock_guard lock(mutex);
        cursor = last_id;
      }
      // TIME waits behind the XREAD on this connection, so it tells the time the entries came.
      c.append({"XREAD", "COUNT", count, "BLOCK", block, "STREAMS", bans_key, cursor});
      c.append({"TIME"});
      reply r = c.next_reply();
      reply time = r ? c.next_reply() : nullptr;
      if (r && !time) r.reset();
      if (!r) {
        lost(c, "receiving", receive_link);
        if (c.error() == "stopping") return;
        continue;
      }
      if (r->type == REDIS_REPLY_ERROR) {
        refused(c, "XREAD", r.get());
        went_down(receive_link);
        if (!pause(backoff)) return;
        backoff = std::min(backoff * 2, last_backoff);
        continue;
      }
      if (r->type != REDIS_REPLY_ARRAY) {  // nil: nothing new within the block
        behind_ms = 0;
        continue;
      }
      const std::uint64_t now_ms = time_of(time.get());
      for (std::size_t s = 0; s < r->elements; ++s) {
        const redisReply* stream = r->element[s];
        if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
        const redisReply* entries = stream->element[1];
        if (entries->type != REDIS_REPLY_ARRAY) continue;
        if (entries->elements < batch_size) {
          behind_ms = 0;
        } else {
          const redisReply* tail = entries->element[entries->elements - 1];
          if (tail->type == REDIS_REPLY_ARRAY && tail->elements == 2 &&
              !measure_behind(c, text_of(tail->element[0]))) {
            // What was read is still handled; the next connection reads on after it.
            lost(c, "receiving", receive_link);
            if (c.error() == "stopping") return;
          }
        }
        for (std::size_t i = 0; i < entries->elements; ++i) {
          handle_entry(entries->element[i], now_ms);
        }
      }
    }
  }
};

client::client() : impl_(std::make_unique<impl>()) {}

client::~client() { stop(); }

std::string client::start(const options& o, received_fn on_received, log_fn log,
                          const std::string& resume_after) {
  if (impl_->started) return "already started";
  std::string why;
  auto password = read_password(o, &why);
  if (!password) return why;
  if (!resume_after.empty() && !wire::is_stream_id(resume_after)) {
    return "\"" + wire::without_controls(resume_after) + "\" is no stream id";
  }
  impl& i = *impl_;
  i.started = true;
  i.opt = o;
  i.password = std::move(*password);
  i.on_received = std::move(on_received);
  i.log = std::move(log);
  i.bans_key = o.key_prefix + ":bans";
  i.in_force_key = o.key_prefix + ":in_force";
  if (!o.state_dir.empty()) {
    i.spool_path = o.state_dir + "/share.spool";
    i.held_path = o.state_dir + "/share.held";
  }
  i.last_id = resume_after;
  {
    std::lock_guard lock(i.held_mutex);
    i.limit = wire::origin_limit(o.max_received_per_minute);
  }
  // A host that does not send leaves the spool to a run that does.
  if (o.publish && !i.spool_path.empty()) i.load_spool();
  if (!i.held_path.empty()) i.load_held();
  i.running = true;
  if (o.publish) i.sender = std::thread([&i] { i.send_loop(); });
  if (o.receive) i.receiver = std::thread([&i] { i.receive_loop(); });
  return {};
}

bool client::publish(shared_ban ban) {
  impl& i = *impl_;
  if (!i.running || !i.opt.publish) return false;
  if (ban.origin.empty()) ban.origin = i.opt.host_name;
  if (ban.origin != i.opt.host_name) return false;
  ban.reason = wire::without_controls(ban.reason);
  if (ban.reason.size() > max_reason_bytes) ban.reason.resize(max_reason_bytes);
  auto checked = ban.lift ? wire::accept_lift(ban.address, "0", ban.origin, ban.reason, nullptr)
                          : wire::accept(ban.address, std::to_string(ban.seconds), ban.origin,
                                         ban.reason, max_ban_seconds, nullptr);
  if (!checked) return false;
  std::string first_dropped;
  {
    std::lock_guard lock(i.mutex);
    if (i.stopping || i.opt.queue_limit == 0) return false;
    if (i.queue.size() >= i.opt.queue_limit) {
      ++i.dropped_streak;
      ++i.dropped;
      if (!i.overflowing) first_dropped = i.queue.front().ban.address;
      i.overflowing = true;
      i.queue.pop_front();
    }
    i.queue.push_back({std::move(*checked), wall_ms(), steady::now(), i.next_seq++});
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
    std::lock_guard lock(i.held_mutex);
    if (!i.limit.release(origin)) return false;
    now_held = i.limit.held();
    change = ++i.held_changes;
  }
  i.keep_held(now_held, change);
  i.say("released " + wire::without_controls(origin) + ": its bans and lifts are applied again");
  return true;
}

void client::stop() {
  impl& i = *impl_;
  if (!i.running.exchange(false)) return;
  {
    std::lock_guard lock(i.mutex);
    i.stopping = true;
  }
  i.wake.notify_all();
  i.send_stop.stop();
  i.receive_stop.stop();
  if (i.sender.joinable()) i.sender.join();
  if (i.receiver.joinable()) i.receiver.join();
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
  f.behind_ms = i.behind_ms;
  {
    std::lock_guard lock(i.mutex);
    f.master = !i.receive_link.where.empty() ? i.receive_link.where : i.send_link.where;
    f.spooled = i.queue.size();
  }
  std::lock_guard lock(i.held_mutex);
  f.held_origins = i.limit.held();
  return f;
}

std::string client::last_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_id;
}

}  // namespace quorvan::share
