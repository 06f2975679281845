#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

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

// A lost connection shows as EPIPE, not as a signal that would end the daemon.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct client::impl {
  options opt;
  std::string password;
  received_fn on_received;
  log_fn log;
  std::string bans_key, in_force_key;

  interrupter send_stop, receive_stop;
  bool started = false;  // the owner's thread alone
  std::atomic<bool> running{false};
  std::atomic<bool> send_up{false}, receive_up{false};
  std::atomic<std::uint64_t> published{0}, received{0}, applied{0}, dropped{0}, held{0}, skipped{0};

  mutable std::mutex mutex;
  std::condition_variable wake;       // a ban queued, or stopping
  bool stopping = false;              // guarded by mutex
  std::deque<shared_ban> queue;       // guarded by mutex
  bool overflowing = false;           // guarded by mutex: dropping since the last ban sent
  std::uint64_t dropped_streak = 0;   // guarded by mutex
  std::string last_id;                // guarded by mutex
  std::vector<std::pair<std::string, steady::time_point>> held_now;  // guarded by mutex: origin,
                                                                     // held until

  std::thread sender, receiver;

  void say(const std::string& line) {
    if (log) log("share: " + line);
  }

  // Waits for the backoff unless stopping; false when stopping.
  bool pause(std::chrono::milliseconds how_long) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, how_long, [&] { return stopping; });
  }

  // Keeps a connection up: one line per outage, not one per attempt.
  bool ensure(connection& c, const char* role, std::atomic<bool>& up, std::string& outage,
              std::chrono::milliseconds& backoff) {
    while (!c.up()) {
      up = false;
      const std::string why = c.open(opt, password);
      if (why.empty()) {
        say(std::string(role) + ": connected to " + c.where());
        outage.clear();
        backoff = first_backoff;
        up = true;
        return true;
      }
      if (why == "stopping") return false;
      if (why != outage) say(std::string(role) + ": " + why + " (trying again)");
      outage = why;
      if (!pause(backoff)) return false;
      backoff = std::min(backoff * 2, last_backoff);
    }
    return true;
  }

  // --- sending ------------------------------------------------------------------------------

  void send_loop() {
    block_sigpipe();
    connection c(send_stop);
    std::string outage;
    auto backoff = first_backoff;
    std::vector<shared_ban> batch;
    for (;;) {
      if (!ensure(c, "sending", send_up, outage, backoff)) return;
      if (batch.empty()) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(opt.block_ms),
                      [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        if (queue.empty()) {
          lock.unlock();
          // Idle: make sure the connection still stands, so that figures say the truth.
          if (!c.command({"PING"})) lost(c, "sending", send_up);
          continue;
        }
        const std::size_t n = std::min(queue.size(), batch_size);
        batch.assign(std::make_move_iterator(queue.begin()),
                     std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(n)));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      }
      const std::string refused = send(c, batch);
      if (!c.up()) {
        // Sent again whole on the next connection: a ban written twice is harmless.
        lost(c, "sending", send_up);
        continue;
      }
      if (!refused.empty() && transient(refused)) {
        // A replica since a failover, or a Redis still loading: another connection (the
        // sentinels asked again) will take them.
        say("sending: " + c.where() + " answered " + refused + " (trying again)");
        c.close();
        send_up = false;
        if (!pause(backoff)) return;
        backoff = std::min(backoff * 2, last_backoff);
        continue;
      }
      if (!refused.empty()) {
        // Redis answers, but will not take them (no permission, a key of another type): trying
        // again would only fail again.
        dropped += batch.size();
        say("sending: Redis refused " + std::to_string(batch.size()) + " bans: " + refused);
        if (!pause(backoff)) return;
        backoff = std::min(backoff * 2, last_backoff);
      } else {
        published += batch.size();
        std::uint64_t streak = 0;
        {
          std::lock_guard lock(mutex);
          if (overflowing) streak = dropped_streak;
          overflowing = false;
          dropped_streak = 0;
        }
        if (streak) {
          say("the queue of bans to send has room again; " + std::to_string(streak) +
              " were dropped");
        }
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

  void lost(connection& c, const char* role, std::atomic<bool>& up) {
    up = false;
    if (c.error() != "stopping") {
      say(std::string(role) + ": lost " + c.where() + ": " + c.error() + " (trying again)");
    }
  }

  // Redis's clock in milliseconds, from a TIME reply; 0 when it is none.
  static std::uint64_t time_of(const redisReply* r) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return 0;
    return std::strtoull(text_of(r->element[0]).c_str(), nullptr, 10) * 1000 +
           std::strtoull(text_of(r->element[1]).c_str(), nullptr, 10) / 1000;
  }

  // Writes the bans in one transaction: XADD each to the stream, ZADD each to the in-force set
  // scored by Redis's time plus its length, and drop from the set what has expired. A reader's
  // catch-up (a transaction too) so sees each ban in both or in neither. Two round trips,
  // whatever the batch's size. Returns an error reply's text, if any.
  std::string send(connection& c, const std::vector<shared_ban>& batch) {
    reply time = c.command({"TIME"});
    if (!time) return {};
    const std::uint64_t now_ms = time_of(time.get());
    if (now_ms == 0) return "TIME: " + text_of(time.get());
    const std::string length = std::to_string(opt.stream_length);
    c.append({"MULTI"});
    for (const auto& ban : batch) {
      c.append({"XADD", bans_key, "MAXLEN", "~", length, "*", "address", ban.address, "seconds",
                std::to_string(ban.seconds), "origin", ban.origin, "reason", ban.reason});
      c.append({"ZADD", in_force_key, std::to_string(now_ms + std::uint64_t{ban.seconds} * 1000),
                wire::member_of(ban)});
    }
    c.append({"ZREMRANGEBYSCORE", in_force_key, "-inf", std::to_string(now_ms)});
    c.append({"EXEC"});
    std::string refused;
    for (std::size_t i = 0; i < 2 * batch.size() + 2; ++i) {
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

  wire::origin_limit limit{1};           // the receiver's alone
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

  void deliver(const shared_ban& ban) {
    if (ban.origin == opt.host_name) return;
    const auto now = steady::now();
    switch (limit.admit(ban.origin, now)) {
      case wire::origin_limit::verdict::admitted:
        ++received;
        if (on_received) {
          try {
            if (on_received(ban)) ++applied;
          } catch (const std::exception& e) {
            say("applying the ban of " + ban.address + " from " + ban.origin + " failed: " +
                e.what());
          }
        }
        return;
      case wire::origin_limit::verdict::held_now:
        say("holding the bans of " + ban.origin + ": more than " +
            std::to_string(opt.max_received_per_minute) +
            " within a minute; its further bans this minute are not applied");
        ++held;
        break;
      case wire::origin_limit::verdict::held:
        ++held;
        break;
    }
  }

  void note_held() {
    auto now_held = limit.held(steady::now());
    std::lock_guard lock(mutex);
    held_now = std::move(now_held);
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
      deliver(*ban);
      ++delivered;
    }
    note_held();
    say("caught up with " + std::to_string(delivered) + " bans in force");
    std::lock_guard lock(mutex);
    last_id = end_id;
    return true;
  }

  bool refused(connection& c, const std::string& what, const redisReply* r) {
    say("receiving: Redis refused " + what + ": " + text_of(r));
    c.close();
    return false;
  }

  // now_ms: Redis's clock just after the entry was read.
  void handle_entry(const redisReply* entry, std::uint64_t now_ms) {
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) return;
    const std::string id = text_of(entry->element[0]);
    const redisReply* fields = entry->element[1];
    std::string_view address, seconds, origin, reason;
    bool has[4] = {false, false, false, false};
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
      }
    }
    if (!(has[0] && has[1] && has[2] && has[3])) {
      skip("entry " + wire::without_controls(id), "address, seconds, origin or reason missing");
    } else {
      std::string why;
      if (auto ban = wire::accept(address, seconds, origin, reason, opt.max_seconds, &why)) {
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
    }
    std::lock_guard lock(mutex);
    last_id = id;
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
        if (!ensure(c, "receiving", receive_up, outage, backoff)) return;
        if (!sync(c)) {
          receive_up = false;
          if (c.error() == "stopping" || !pause(backoff)) return;
          backoff = std::min(backoff * 2, last_backoff);
          continue;
        }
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
        lost(c, "receiving", receive_up);
        if (c.error() == "stopping") return;
        continue;
      }
      if (r->type == REDIS_REPLY_ERROR) {
        refused(c, "XREAD", r.get());
        receive_up = false;
        if (!pause(backoff)) return;
        backoff = std::min(backoff * 2, last_backoff);
        continue;
      }
      if (r->type != REDIS_REPLY_ARRAY) continue;  // nil: nothing new within the block
      for (std::size_t s = 0; s < r->elements; ++s) {
        const redisReply* stream = r->element[s];
        if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
        const redisReply* entries = stream->element[1];
        if (entries->type != REDIS_REPLY_ARRAY) continue;
        for (std::size_t i = 0; i < entries->elements; ++i) handle_entry(entries->element[i], time_of(time.get()));
      }
      note_held();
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
  i.last_id = resume_after;
  i.limit = wire::origin_limit(o.max_received_per_minute);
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
  auto checked = wire::accept(ban.address, std::to_string(ban.seconds), ban.origin, ban.reason,
                              max_ban_seconds, nullptr);
  if (!checked) return false;
  {
    std::lock_guard lock(i.mutex);
    if (i.stopping) return false;
    if (i.queue.size() < i.opt.queue_limit) {
      i.queue.push_back(std::move(*checked));
      i.wake.notify_all();
      return true;
    }
    ++i.dropped_streak;
    ++i.dropped;
    if (i.overflowing) return false;
    i.overflowing = true;
  }
  i.say("the queue of bans to send is full (" + std::to_string(i.opt.queue_limit) +
        " waiting for Redis); dropping bans until it has room, first " + checked->address);
  return false;
}

bool client::release(const std::string&) { return false; }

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
  i.send_up = false;
  i.receive_up = false;
}

figures client::figures_now() const {
  const impl& i = *impl_;
  figures f;
  f.connected = i.running && (!i.opt.publish || i.send_up) && (!i.opt.receive || i.receive_up);
  f.published = i.published;
  f.received = i.received;
  f.dropped = i.dropped;
  f.applied = i.applied;
  f.held = i.held;
  f.skipped = i.skipped;
  std::lock_guard lock(i.mutex);
  const auto now = steady::now();
  for (const auto& [origin, until] : i.held_now) {
    if (now < until) f.held_origins.push_back(origin);
  }
  return f;
}

std::string client::last_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_id;
}

}  // namespace quorvan::share
