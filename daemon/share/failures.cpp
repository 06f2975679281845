/*
 * Passes failures between hosts through a Redis stream, with one thread that appends and one that
 * reads, each on its own connection. publish() tidies and queues a failure, and the sender takes
 * batches off the queue, signing them when there is a key. The reader checks each entry and hands
 * the accepted ones to a callback on its own thread. The mutex guards the queue, the cursor and
 * the stopping flag, while counters and link states are atomics. Options, password and key are set
 * before the threads start and stay unchanged while they run, so they are read without a lock.
 */
#include "share/failures.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "address/address.hpp"
#include "address/prefix_set.hpp"
#include "share/connection.hpp"
#include "share/sign.hpp"
#include "share/wire.hpp"

namespace quorvan::share {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t batch_size = 1000;
constexpr std::size_t max_text_bytes = 255;
// The pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms each time; a successful open
// starts over at 100.
constexpr std::chrono::milliseconds first_backoff(100);
constexpr std::chrono::milliseconds last_backoff(5000);

// Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process.
// Blocked, it leaves the write to fail with EPIPE, which is handled as a lost connection. The mask
// belongs to a thread, so each one calls this for itself.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// TIME answers seconds and microseconds as two strings: "1700000000" and "123456" become
// 1700000000123 ms. A reply of another shape gives 0, which send() takes as no time at all.
std::uint64_t time_of(const redisReply* r) {
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return 0;
  return std::strtoull(text_of(r->element[0]).c_str(), nullptr, 10) * 1000 +
         std::strtoull(text_of(r->element[1]).c_str(), nullptr, 10) / 1000;
}

// For text from Redis that goes into the log: at most 300 bytes of it are kept, with "..." to show
// the cut.
std::string printable(const std::string& text) {
  return wire::without_controls(text.size() > 300 ? text.substr(0, 300) + "..." : text);
}

}  // namespace

// The key goes through wire::accept() in the address's place and the pattern in the reason's, and
// both are taken back from there, so what is stored is what accept() returned and not the raw
// text.
result<shared_failure> accept_failure(std::string_view key, std::string_view watch,
                                      std::string_view pattern, std::string_view origin,
                                      std::string_view when) {
  // A failure's key is checked as a ban's address is, and its texts as a ban's reason.
  auto as_ban = wire::accept(key, "1", origin, pattern, 1);
  if (!as_ban) return as_ban.failure();
  shared_failure f;
  f.key = std::move(as_ban->address);
  f.origin = std::move(as_ban->origin);
  f.pattern = std::move(as_ban->reason);
  f.watch = wire::without_controls(watch);
  // Measured after the clean-up, on the text that is kept. A watch from the stream that is too
  // long is refused, where publish() cuts this host's own.
  if (f.watch.size() > max_text_bytes) return status::failed("watch longer than 255 bytes");
  const auto [end, error] = std::from_chars(when.data(), when.data() + when.size(), f.when);
  // The whole text has to be one number above zero: "1700x" stops at the x, short of the end, and
  // a number too large for the field sets error.
  if (when.empty() || error != std::errc() || end != when.data() + when.size() || f.when <= 0) {
    return status::failed("time \"" + wire::without_controls(when.substr(0, 24)) +
                          "\" is no time");
  }
  return f;
}

struct fleet_failures::impl {
  options opt;
  std::string password, key;
  received_fn on_received;
  log_fn log;
  std::string stream_key;
  std::uint64_t window_ms = 0;

  // Two of them, because an interrupter holds a single descriptor and each thread has its own
  // connection.
  interrupter send_stop, read_stop;
  std::atomic<bool> running{false};
  std::atomic<bool> send_up{false}, read_up{false};
  std::atomic<std::uint64_t> published{0}, received{0}, skipped{0}, refused{0}, dropped{0};

  quorvan::mutex mutex;
  std::condition_variable wake;  // a failure queued, or stopping
  bool stopping GUARDED_BY(mutex) = false;
  std::deque<shared_failure> queue GUARDED_BY(mutex);
  std::string cursor GUARDED_BY(mutex);  // the reader's: the last entry read, "" before one

  sign::replay_guard guard{sign::default_max_age_ms};  // the reader's alone
  std::thread sender, reader;
  // The last member is destroyed first, so the registrations go before the counters their
  // callbacks read. Keep it below them.
  std::vector<::quorvan::figures::registration> registered;

  void say(const std::string& line) {
    if (log) log("share: failures: " + line);
  }

  // Waits the pause, cut short by a stop; false when stopping.
  bool pause(std::chrono::milliseconds how_long) {
    waiting_hold lock(mutex);
    // A fixed end rather than a length: publish() wakes this wait too, and the loop then waits
    // only for the rest of the pause.
    const auto until = steady::now() + how_long;
    while (!stopping && wake.wait_until(lock.native(), until) != std::cv_status::timeout) {
    }
    return !stopping;
  }

  // A thread's connection: opened when down, an outage said once. False when stopping.
  bool ensure(connection& c, const char* role, std::atomic<bool>& up,
              std::chrono::milliseconds& backoff, bool& outage) {
    while (!c.up()) {
      up = false;
      const std::string why = c.open(opt, password);
      if (why.empty()) {
        if (outage) say(std::string(role) + ": connected to " + c.where() + " again");
        outage = false;
        backoff = first_backoff;
        up = true;
        return true;
      }
      // open() may fail for a cause of its own while a stop is under way, so the interrupters are
      // asked as well.
      if (why == "stopping" || read_stop.stopped() || send_stop.stopped()) return false;
      if (!outage) say(std::string(role) + ": " + printable(why) + " (trying again)");
      outage = true;
      if (!pause(backoff)) return false;
      backoff = std::min(backoff * 2, last_backoff);
    }
    return true;
  }

  // Called after a failed command or close_for(). It logs the loss and waits, but leaves reopening
  // to ensure(); the outage flag they share keeps the attempts that follow from being logged
  // again. False tells the thread to end.
  bool lost(connection& c, const char* role, std::atomic<bool>& up,
            std::chrono::milliseconds& backoff, bool& outage) {
    const std::string why = c.error();
    c.close();
    up = false;
    if (why == "stopping" || !running) return false;
    if (!outage) say(std::string(role) + ": lost " + printable(why) + " (trying again)");
    outage = true;
    if (!pause(backoff)) return false;
    backoff = std::min(backoff * 2, last_backoff);
    return true;
  }

  // --- sending ------------------------------------------------------------------------------

  // Sends batch in one round trip after Redis's TIME: each entry signed with it when there is a
  // key, the stream trimmed to the window. False when the connection failed (the batch is sent
  // again whole: a failure counted twice within a window is rare, and only after a loss).
  bool send(connection& c, const std::vector<shared_failure>& batch) {
    // Redis's clock makes the signed time and the trimming comparable with the ids Redis gives the
    // entries, even when the hosts' clocks differ.
    reply time = c.command({"TIME"});
    if (!time) return false;
    const std::uint64_t now_ms = time_of(time.get());
    if (now_ms == 0) {
      c.close_for("TIME: " + printable(text_of(time.get())));
      return false;
    }
    const std::string at = std::to_string(now_ms);
    // Entries with older ids are trimmed: at 1700000600000 with a window of 10 minutes the bound
    // is 1700000000000. A time smaller than the window gives 0 instead of wrapping round. The "~"
    // lets Redis trim roughly, so some older entries may stay for a while.
    const std::string min_id = std::to_string(now_ms > window_ms ? now_ms - window_ms : 0);
    for (const auto& f : batch) {
      const std::string when = std::to_string(f.when);
      std::vector<std::string> args{"XADD",  stream_key, "MINID",   "~",      min_id,
                                    "*",     "key",      f.key,     "watch",  f.watch,
                                    "pattern", f.pattern, "origin", f.origin, "when", when};
      // The label and the order of the signed fields have to match the check in handle(); changed
      // on one side alone, signed entries would be refused.
      if (!key.empty()) {
        args.insert(args.end(),
                    {"at", at, "sig",
                     sign::signature(key, "failure", {f.key, f.watch, f.pattern, f.origin, when, at})});
      }
      c.append(args);
    }
    std::string refusal;
    // Each queued XADD has a reply that must be read even after a refusal, or later commands would
    // get the answers to earlier ones.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      reply r = c.next_reply();
      if (!r) return false;
      if (r->type == REDIS_REPLY_ERROR && refusal.empty()) refusal = text_of(r.get());
    }
    // Redis did answer, so this is no lost connection: true makes send_loop() let the batch go
    // instead of repeating it.
    if (!refusal.empty()) {
      dropped += batch.size();
      say("sending: Redis refused " + std::to_string(batch.size()) + " failures: " +
          printable(refusal));
      return true;
    }
    published += batch.size();
    return true;
  }

  // The batch outlives a round of the loop: after a loss it is still filled, so the next round
  // skips the queue and sends it again before anything newer.
  void send_loop() {
    block_sigpipe();
    connection c(send_stop);
    auto backoff = first_backoff;
    bool outage = false;
    std::vector<shared_failure> batch;
    for (;;) {
      if (!ensure(c, "sending", send_up, backoff, outage)) return;
      if (batch.empty()) {
        waiting_hold lock(mutex);
        const auto idle_end = steady::now() + std::chrono::milliseconds(opt.block_ms);
        while (!stopping && queue.empty() &&
               wake.wait_until(lock.native(), idle_end) != std::cv_status::timeout) {
        }
        if (stopping) return;
        if (queue.empty()) {
          // After block_ms without work a PING finds out whether the connection still lives, so a
          // dead one is reopened before a failure has to wait for it. The lock is given up first,
          // or publish() would wait for the round trip.
          lock.unlock();
          if (!c.command({"PING"}) && !lost(c, "sending", send_up, backoff, outage)) return;
          continue;
        }
        // With 2500 failures queued, the rounds take 1000, 1000 and 500. They are moved out under
        // the lock and sent without it.
        const std::size_t n = std::min(queue.size(), batch_size);
        batch.assign(std::make_move_iterator(queue.begin()),
                     std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(n)));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (!send(c, batch)) {
        if (!lost(c, "sending", send_up, backoff, outage)) return;
        continue;
      }
      batch.clear();
    }
  }

  // --- reading ------------------------------------------------------------------------------

  void handle(const redisReply* entry) {
    // An entry is a pair: its id, then a flat list of names and values.
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) return;
    const std::string id = text_of(entry->element[0]);
    {
      // Moved on before the entry is checked, so one that is skipped, refused or fails in the
      // callback is not read again.
      scoped_hold lock(mutex);
      cursor = id;
    }
    const redisReply* fields = entry->element[1];
    // Views into the reply's memory, good only while read_loop() holds that reply.
    std::string_view k, watch, pattern, origin, when, at, sig;
    // One bit for each required field: 1 + 2 + 4 + 8 + 16 = 31 when all five came, in whatever
    // order. at and sig have none, as unsigned entries are accepted when there is no key.
    int has = 0;
    if (fields->type == REDIS_REPLY_ARRAY) {
      // Goes by pairs; a last name without a value is left out.
      for (std::size_t i = 0; i + 1 < fields->elements; i += 2) {
        const redisReply* n = fields->element[i];
        const redisReply* v = fields->element[i + 1];
        if (n->type != REDIS_REPLY_STRING || v->type != REDIS_REPLY_STRING) continue;
        const std::string_view name(n->str, n->len), value(v->str, v->len);
        if (name == "key") k = value, has |= 1;
        if (name == "watch") watch = value, has |= 2;
        if (name == "pattern") pattern = value, has |= 4;
        if (name == "origin") origin = value, has |= 8;
        if (name == "when") when = value, has |= 16;
        if (name == "at") at = value;
        if (name == "sig") sig = value;
      }
    }
    if (has != 31) {
      ++skipped;
      return;
    }
    // Checked on the fields as received, before accept_failure() changes them, because the
    // signature was made over the text that was sent.
    if (!key.empty()) {
      std::uint64_t at_ms = 0;
      const auto [end, error] = std::from_chars(at.data(), at.data() + at.size(), at_ms);
      const bool sound = !sig.empty() && error == std::errc() && end == at.data() + at.size() &&
                         sign::holds(key, sig, "failure", {k, watch, pattern, origin, when, at});
      // The signed time is set against the time in the entry's id. The replay guard is asked last,
      // so an entry that failed an earlier check leaves no trace in it.
      if (!sound || !sign::outside(at_ms, wire::id_ms(id), opt.signed_within_ms).empty() ||
          !guard.first(sig, at_ms, wire::id_ms(id))) {
        ++refused;
        return;
      }
    }
    auto f = accept_failure(k, watch, pattern, origin, when);
    if (!f) {
      ++skipped;
      return;
    }
    f->id = id;
    ++received;
    if (!on_received) return;
    // An exception that left the thread's function would end the process, so it is logged and
    // reading goes on.
    try {
      on_received(*f);
    } catch (const std::exception& e) {
      say("counting a failure of " + f->key + " failed: " + printable(e.what()));
    }
  }

  void read_loop() {
    block_sigpipe();
    // Told of the block time, so that its read timeout outlasts a quiet XREAD.
    connection c(read_stop, opt.block_ms);
    auto backoff = first_backoff;
    bool outage = false;
    const std::string block = std::to_string(opt.block_ms);
    for (;;) {
      if (!ensure(c, "reading", read_up, backoff, outage)) return;
      std::string from;
      {
        scoped_hold lock(mutex);
        from = cursor;
      }
      // Never from before the window: older failures count for nothing.
      reply time = c.command({"TIME"});
      if (!time) {
        if (!lost(c, "reading", read_up, backoff, outage)) return;
        continue;
      }
      const std::uint64_t now_ms = time_of(time.get());
      const std::uint64_t start = now_ms > window_ms ? now_ms - window_ms : 0;
      // XREAD returns what comes after the given id. A missing cursor, or one from before the
      // window, is replaced by the window's start, such as 1700000000000-0.
      if (from.empty() || wire::id_ms(from) < start) from = std::to_string(start) + "-0";
      reply got = c.command({"XREAD", "COUNT", std::to_string(batch_size), "BLOCK", block,
                             "STREAMS", stream_key, from});
      if (!got) {
        if (!lost(c, "reading", read_up, backoff, outage)) return;
        continue;
      }
      // An error reply leaves the connection up, so it is closed here to go through the same pause
      // as an outage instead of being asked for again at once.
      if (got->type == REDIS_REPLY_ERROR) {
        c.close_for("Redis refused XREAD: " + printable(text_of(got.get())));
        if (!lost(c, "reading", read_up, backoff, outage)) return;
        continue;
      }
      if (got->type != REDIS_REPLY_ARRAY) {
        // Nothing new within the block: the position stays where it was, or at the window.
        scoped_hold lock(mutex);
        if (cursor.empty() || wire::later(from, cursor)) cursor = from;
        continue;
      }
      // The answer lists pairs of a stream's name and its entries; parts of another shape are
      // passed over.
      for (std::size_t s = 0; s < got->elements; ++s) {
        const redisReply* stream = got->element[s];
        if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
        const redisReply* entries = stream->element[1];
        if (entries->type != REDIS_REPLY_ARRAY) continue;
        for (std::size_t i = 0; i < entries->elements; ++i) handle(entries->element[i]);
      }
    }
  }
};

fleet_failures::fleet_failures() : impl_(std::make_unique<impl>()) {}
// Both threads work on impl_, so they have to be joined before it is destroyed.
fleet_failures::~fleet_failures() { stop(); }

// Password, key and resume id are checked before anything is stored, so a start refused for one of
// them can be tried again.
status fleet_failures::start(const options& o, received_fn on_received, log_fn log,
                             const std::string& resume_after) {
  impl& i = *impl_;
  if (i.running || i.sender.joinable()) return status::failed("already started");
  auto password = read_password(o);
  if (!password) return password.failure();
  auto key = sign::read_key(o);
  if (!key) return key.failure();
  if (!resume_after.empty() && !wire::is_stream_id(resume_after)) {
    return status::failed("\"" + wire::without_controls(resume_after) + "\" is no stream id");
  }
  i.opt = o;
  i.password = std::move(*password);
  i.key = std::move(*key);
  i.on_received = std::move(on_received);
  i.log = std::move(log);
  i.stream_key = o.key_prefix + ":failures";
  // Widened before multiplying: 100,000 minutes are 6,000,000,000 ms, more than 32 bits hold.
  i.window_ms = std::uint64_t{o.fleet_window_minutes} * 60000;
  i.guard = sign::replay_guard(o.signed_within_ms);
  {
    scoped_hold lock(i.mutex);
    i.cursor = resume_after;
  }
  // Set before the threads start, because lost() ends a thread that finds it false.
  i.running = true;
  if (o.publish) i.sender = std::thread([&i] { i.send_loop(); });
  if (o.receive) i.reader = std::thread([&i] { i.read_loop(); });
  return status::ok();
}

// True means queued, not yet sent. The origin is overwritten with this host's name, whatever the
// caller put there, and texts are cleaned first and then cut to 255 bytes.
bool fleet_failures::publish(shared_failure f) {
  impl& i = *impl_;
  if (!i.running || !i.opt.publish) return false;
  f.origin = i.opt.host_name;
  f.pattern = wire::without_controls(f.pattern);
  if (f.pattern.size() > max_text_bytes) f.pattern.resize(max_text_bytes);
  f.watch = wire::without_controls(f.watch);
  if (f.watch.size() > max_text_bytes) f.watch.resize(max_text_bytes);
  if (f.when <= 0) return false;
  {
    scoped_hold lock(i.mutex);
    if (i.stopping) return false;
    // A full queue gives up its oldest entry: with a limit of 3 and a, b, c waiting, adding d
    // leaves b, c, d.
    if (i.queue.size() >= i.opt.queue_limit) {
      i.queue.pop_front();
      ++i.dropped;
    }
    i.queue.push_back(std::move(f));
  }
  // Both threads may be waiting on wake, the reader in a pause; waking just one could miss the
  // sender.
  i.wake.notify_all();
  return true;
}

// Only the first call after a start gets past the exchange. The pauses are ended and the blocked
// Redis calls broken before the joins, which would otherwise wait for them. Failures still queued
// are not sent. It must not be called from a callback, since that runs on a thread joined here.
void fleet_failures::stop() {
  impl& i = *impl_;
  if (!i.running.exchange(false)) return;
  {
    scoped_hold lock(i.mutex);
    i.stopping = true;
  }
  i.wake.notify_all();
  i.send_stop.stop();
  i.read_stop.stop();
  if (i.sender.joinable()) i.sender.join();
  if (i.reader.joinable()) i.reader.join();
  i.send_up = i.read_up = false;
}

fleet_failures::figures fleet_failures::figures_now() const {
  const impl& i = *impl_;
  figures f;
  // Each counter is read by itself, so the figures need not belong to one single moment.
  f.published = i.published;
  f.received = i.received;
  f.skipped = i.skipped;
  f.refused = i.refused;
  f.dropped = i.dropped;
  // A direction that is switched off does not count against being connected.
  f.connected = i.running && (!i.opt.publish || i.send_up) && (!i.opt.receive || i.read_up);
  return f;
}

void fleet_failures::register_figures(::quorvan::figures::registry& registry) {
  namespace fig = ::quorvan::figures;
  const impl* i = impl_.get();
  const char* help = "Failures of the fleet's stream by direction and what became of them";
  // The callback keeps a reference and reads the counter whenever it is asked, so value has to be
  // a member of impl and not a local copy.
  auto count = [&](fig::labels with, const std::atomic<std::uint64_t>& value) {
    impl_->registered.push_back(registry.computed(
        "thornwall_share_failures_total", help, fig::kind::counter, std::move(with),
        [&value] { return static_cast<double>(value.load()); }));
  };
  count({{"direction", "sent"}, {"result", "published"}}, i->published);
  count({{"direction", "sent"}, {"result", "dropped"}}, i->dropped);
  count({{"direction", "received"}, {"result", "counted"}}, i->received);
  count({{"direction", "received"}, {"result", "skipped"}}, i->skipped);
  count({{"direction", "received"}, {"result", "refused"}}, i->refused);
}

}  // namespace quorvan::share
