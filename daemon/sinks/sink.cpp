#include "sinks/sink.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <malloc.h>

namespace quorvan::sinks {

namespace {

// A ban gets at least 1 second: expiring at 100 and pushed at 130, it has -30 left and is sent
// with 1. A lift carries 0.
change as_change(const decision& d, std::int64_t seconds_left, bool again) {
  change c;
  c.again = again;
  c.what = d.what == decision::kind::ban ? change::verb::ban : change::verb::lift;
  c.address = d.key;
  c.seconds_left = c.what == change::verb::ban ? std::max<std::int64_t>(seconds_left, 1) : 0;
  return c;
}

// How often the thread asks the backend's check(): four times a second, so that a table flushed
// under the daemon is back within a second even when putting it back takes most of one (100,000
// bans: 0.7 s). A check that finds nothing changed costs a few microseconds.
constexpr std::chrono::milliseconds check_every{250};
// How often the drop rules' counters are read for the metrics: a dump of four counters. Where
// checks follow the firewall's events, they are read only when a reader of the metrics finds
// them older than that, so the reader after it sees them fresh and an idle daemon is not woken.
constexpr std::chrono::seconds dropped_every{5};
// The first wait before a refused change is tried again, and the longest.
constexpr std::chrono::seconds first_wait{1}, longest_wait{60};
// A batch of at least this many changes (a storm's, a fleet's catch-up) leaves megabytes of
// commands freed inside the allocator: they are given back once the queue is empty. Not after
// each such batch: a trim holds the daemon's one heap while it walks it, and the threads that
// feed a catch-up would wait on every one.
constexpr std::size_t trim_after = 1000;

std::string whole_seconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

quorvan::result<std::unique_ptr<sink>> sink::start(std::unique_ptr<backend> firewall,
                                                   const std::vector<change>& in_force, hooks on,
                                                   handover move) {
  const outcome ready = firewall->start(in_force);
  if (!ready.ok) return status::failed(firewall->kind() + ": " + ready.cause);
  // Started, but with something to say.
  if (!ready.cause.empty() && on.log) on.log(firewall->kind() + ": " + ready.cause);
  auto s = std::unique_ptr<sink>(new sink(std::move(firewall), std::move(on)));
  s->move_ = std::move(move);
  if (s->on_.in_force && s->firewall_->checks()) s->watch_ = s->firewall_->watch_changes();
  s->thread_ = std::thread(&sink::run, s.get());
  if (s->watch_) s->watcher_ = std::thread(&sink::wait_for_changes, s.get());
  return s;
}

sink::sink(std::unique_ptr<backend> firewall, hooks on)
    : firewall_(std::move(firewall)), on_(std::move(on)), kind_(firewall_->kind()) {
  figures_.kind = kind_;
  if (!on_.registry) return;
  namespace fig = ::quorvan::figures;
  // Each figure read under the sink's lock, as now() reads them.
  auto add = [this](const char* name, const char* help, fig::kind k, fig::labels with,
                    auto read) {
    registered_.push_back(on_.registry->computed(name, help, k, with, [this, read] {
      scoped_hold hold(mtx_);
      return static_cast<double>(read());
    }));
  };
  const fig::kind gauge = fig::kind::gauge, counter = fig::kind::counter;
  // From a batch of one change in a table of its own (0.1 ms) to ufw's commands for a backlog.
  batch_seconds_ = &on_.registry->histogram_of(
      "thornwall_firewall_batch_seconds", "How long each batch took the firewall",
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
  batch_size_ = &on_.registry->histogram_of(
      "thornwall_firewall_batch_size", "Changes in each batch the firewall was given",
      {1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 10000, 100000});
  errors_ = &on_.registry->counter_of(
      "thornwall_firewall_errors_total",
      "Changes the firewall refused or did not answer, each try counted");
  add("thornwall_firewall_queue", "Firewall changes waiting, the batch in flight included", gauge,
      {}, [this]() REQUIRES(mtx_) { return queue_.size() + in_flight_; });
  add("thornwall_firewall_retrying", "Refused firewall changes waiting to be tried again", gauge,
      {}, [this]() REQUIRES(mtx_) { return retrying_.size(); });
  add("thornwall_firewall_last_batch_size", "Changes in the last batch the firewall applied",
      gauge, {}, [this]() REQUIRES(mtx_) { return figures_.last_batch; });
  add("thornwall_firewall_last_batch_seconds", "How long the last batch took the firewall", gauge,
      {}, [this]() REQUIRES(mtx_) { return figures_.last_batch_ms / 1000; });
  const char* changes = "Firewall changes by what became of them";
  add("thornwall_firewall_changes_total", changes, counter, {{"result", "applied"}},
      [this]() REQUIRES(mtx_) { return figures_.applied; });
  add("thornwall_firewall_changes_total", changes, counter, {{"result", "refused"}},
      [this]() REQUIRES(mtx_) { return figures_.refused; });
}

sink::~sink() { stop(); }

void sink::drop_retry(const std::string& key) {
  if (refused_.erase(key) == 0) return;
  // The newer change of key takes the place of the one that waits.
  for (auto it = retrying_.begin(); it != retrying_.end();) {
    if (it->d.key != key) {
      ++it;
      continue;
    }
    it = retrying_.erase(it);
    if (auto p = pending_.find(key); p != pending_.end() && --p->second == 0) pending_.erase(p);
  }
}

void sink::push(const decision& d, std::time_t now, bool again) {
  {
    scoped_hold hold(mtx_);
    if (stopping_) return;
    drop_retry(d.key);
    queue_.push_back(d);
    changes_.push_back(as_change(d, static_cast<std::int64_t>(d.expires) - now, again));
    ++pending_[d.key];
  }
  wake_.notify_one();
}

void sink::push(const std::vector<decision>& ds, std::time_t now) {
  if (ds.empty()) return;
  {
    scoped_hold hold(mtx_);
    if (stopping_) return;
    for (const decision& d : ds) {
      if (!refused_.empty()) drop_retry(d.key);
      queue_.push_back(d);
      changes_.push_back(as_change(d, static_cast<std::int64_t>(d.expires) - now, false));
      ++pending_[d.key];
    }
  }
  wake_.notify_one();
}

void sink::stop() {
  {
    scoped_hold hold(mtx_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (watch_) watch_->nudge();
  if (watcher_.joinable()) watcher_.join();
  if (thread_.joinable()) thread_.join();
}

void sink::wait_for_changes() {
  for (;;) {
    pollfd ready[2] = {{watch_->socket(), POLLIN, 0}, {watch_->nudged(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
      // The watch is broken: the thread goes back to asking four times a second.
      scoped_hold hold(mtx_);
      watch_broken_ = true;
      wake_.notify_one();
      return;
    }
    const bool owed = watch_->drain();
    {
      scoped_hold hold(mtx_);
      if (stopping_) return;
      if (!owed) continue;
      check_owed_ = true;
    }
    wake_.notify_one();
  }
}

bool sink::pending(const std::string& key) const {
  scoped_hold hold(mtx_);
  return pending_.count(key) != 0;
}

bool sink::held(const std::string& key) const {
  scoped_hold hold(mtx_);
  return refused_.count(key) == 0 && missing_.count(key) == 0;
}

figures sink::now() const {
  scoped_hold hold(mtx_);
  figures f = figures_;
  f.queued = queue_.size() + in_flight_;
  f.retrying = retrying_.size();
  return f;
}

bool sink::apply_all(backend& to, const std::vector<change>& changes, std::vector<outcome>& out) {
  const std::size_t step = to.one_at_a_time() ? 1 : std::max<std::size_t>(changes.size(), 1);
  for (std::size_t begin = 0; begin < changes.size(); begin += step) {
    {
      scoped_hold hold(mtx_);
      if (stopping_) return false;
    }
    const std::size_t end = std::min(changes.size(), begin + step);
    std::vector<outcome> some = to.apply({changes.begin() + static_cast<std::ptrdiff_t>(begin),
                                          changes.begin() + static_cast<std::ptrdiff_t>(end)});
    some.resize(end - begin, outcome{false, "the firewall gave no answer"});
    out.insert(out.end(), some.begin(), some.end());
  }
  return true;
}

bool sink::hand_over() {
  // Here first, there after: the bans are never out of both firewalls at once.
  std::vector<outcome> applied, removed;
  if (!apply_all(*firewall_, move_.bans, applied)) return false;
  if (move_.from && !apply_all(*move_.from, move_.leftovers, removed)) return false;
  move_.done(applied, removed);
  move_ = {};  // the old firewall's handle goes with it
  return true;
}

void sink::run() {
  // Stopped before the handover was done, the next start finds it undone and goes again.
  if (move_.done && !hand_over()) return;
  const bool singly = firewall_->one_at_a_time();
  const bool checking = static_cast<bool>(on_.in_force) && firewall_->checks();
  bool watched = checking && watch_ != nullptr;
  // Watched, a check runs when the watch owes one and when the backend says it is due; else on
  // the timer.
  auto next_due = [&] { return watched ? firewall_->check_due() : clock::now() + check_every; };
  clock::time_point next_check = next_due();
  clock::time_point next_dropped = clock::now();
  bool dropped_once = false;  // the first reading registers the figures
  bool trim_owed = false;  // a large batch ran since the last trim
  for (;;) {
    if (trim_owed) {
      bool idle = false;
      {
        scoped_hold hold(mtx_);
        idle = queue_.empty();
      }
      if (idle) {
        ::malloc_trim(0);
        trim_owed = false;
      }
    }
    std::vector<decision> batch;
    std::vector<change> changes;
    std::vector<std::uint32_t> tries;
    std::vector<clock::duration> waits;
    {
      waiting_hold hold(mtx_);
      clock::time_point now = clock::now();
      auto retry_due = [&]() REQUIRES(mtx_) { return !retrying_.empty() && retrying_.front().due <= now; };
      auto dropped_due = [&]() REQUIRES(mtx_) {
        return watched && on_.registry && (!dropped_once || dropped_asked_);
      };
      while (!stopping_ && queue_.empty() && !retry_due() && !check_owed_ && !dropped_due() &&
             (!checking || now < next_check)) {
        clock::time_point until = checking ? next_check : clock::time_point::max();
        if (!retrying_.empty()) until = std::min(until, retrying_.front().due);
        if (until == clock::time_point::max()) {
          wake_.wait(hold.native());
        } else {
          wake_.wait_until(hold.native(), until);
        }
        now = clock::now();
      }
      if (stopping_) return;
      if (watched && watch_broken_) {
        watched = false;
        check_owed_ = true;
      }
      if (dropped_due()) {
        dropped_asked_ = false;
        hold.unlock();
        read_dropped();
        dropped_once = true;
        continue;
      }
      if (checking && (check_owed_ || now >= next_check)) {
        check_owed_ = false;
        hold.unlock();
        check();
        next_check = next_due();
        if (!watched && on_.registry && next_check >= next_dropped) {
          read_dropped();
          next_dropped = clock::now() + dropped_every;
        }
        continue;
      }
      // The changes to try again first, since they are older; then everything that queued
      // while the last batch ran, as one. A firewall without transactions takes one change, so
      // a stop never waits behind a queue of commands.
      const std::time_t wall = std::time(nullptr);
      const std::size_t most = singly ? 1 : SIZE_MAX;
      while (batch.size() < most && retry_due()) {
        retry r = std::move(retrying_.front());
        retrying_.pop_front();
        refused_.erase(r.d.key);
        if (r.d.what == decision::kind::ban && r.d.expires <= wall) {
          // Its time ran out while it waited: nothing left to land.
          if (auto p = pending_.find(r.d.key); p != pending_.end() && --p->second == 0) pending_.erase(p);
          continue;
        }
        changes.push_back(as_change(r.d, static_cast<std::int64_t>(r.d.expires) - wall, r.again));
        batch.push_back(std::move(r.d));
        tries.push_back(r.tries);
        waits.push_back(r.wait);
      }
      while (batch.size() < most && !queue_.empty()) {
        changes.push_back(std::move(changes_.front()));
        batch.push_back(std::move(queue_.front()));
        tries.push_back(0);
        waits.push_back(clock::duration::zero());
        queue_.pop_front();
        changes_.pop_front();
      }
      in_flight_ = batch.size();
    }
    if (batch.empty()) continue;
    if (on_.before_batch) on_.before_batch();
    const auto began = clock::now();
    std::vector<outcome> outcomes = firewall_->apply(changes);
    outcomes.resize(batch.size(), outcome{false, "the firewall gave no answer"});
    settle(batch, tries, waits, outcomes, clock::now() - began);
    trim_owed = trim_owed || batch.size() >= trim_after;
    if (watched) next_check = firewall_->check_due();  // a wider prefix may hold others back now
  }
}

void sink::ask_dropped() {
  if (dropped_asked_ || clock::now() - dropped_at_ < dropped_every) return;
  dropped_asked_ = true;
  wake_.notify_one();
}

void sink::read_dropped() {
  namespace fig = ::quorvan::figures;
  for (const backend::dropped_count& d : firewall_->dropped()) {
    bool seen = false;
    {
      scoped_hold hold(mtx_);
      dropped_at_ = clock::now();
      auto [at, made] = dropped_.try_emplace(d.set);
      at->second = {d.packets, d.bytes};
      seen = !made;
    }
    if (seen) continue;
    // Registered here, on the sink's thread, which alone adds to registered_ while it runs.
    const std::string set = d.set;
    registered_.push_back(on_.registry->computed(
        "thornwall_dropped_packets_total", "Packets the drop rule of each set of bans stopped",
        fig::kind::counter, {{"set", set}}, [this, set] {
          scoped_hold hold(mtx_);
          ask_dropped();
          return static_cast<double>(dropped_[set].packets);
        }));
    registered_.push_back(on_.registry->computed(
        "thornwall_dropped_bytes_total", "Bytes the drop rule of each set of bans stopped",
        fig::kind::counter, {{"set", set}}, [this, set] {
          scoped_hold hold(mtx_);
          ask_dropped();
          return static_cast<double>(dropped_[set].bytes);
        }));
  }
}

void sink::check() {
  // A ban still queued lands with its batch right after: the check neither puts it in nor calls
  // it missing. One refused and waiting is the check's to put back.
  auto in_force = [this] {
    std::vector<change> bans = on_.in_force();
    scoped_hold hold(mtx_);
    if (queue_.empty()) return bans;
    std::unordered_set<std::string> queued;
    for (const decision& d : queue_) queued.insert(d.key);
    bans.erase(std::remove_if(bans.begin(), bans.end(), [&](const change& c) { return queued.count(c.address) != 0; }),
               bans.end());
    return bans;
  };
  const check_report r = firewall_->check(in_force);
  if (!r.changed) return;
  ::malloc_trim(0);  // a restore sent every ban in force
  const std::string what = kind_ + ": the firewall changed under thornwalld (" + r.found + "); ";
  std::string line;  // logged once the lock is let go, as the report hook runs
  {
    scoped_hold hold(mtx_);
    missing_.clear();
    missing_.insert(r.not_held.begin(), r.not_held.end());
    if (r.restored.ok) {
      figures_.restored_at = std::time(nullptr);
      figures_.restored = r.found + "; " + r.restored.cause;
      figures_.problem.clear();
      last_logged_.clear();
      // The table is back: what waits to be tried again goes at once.
      for (retry& w : retrying_) w.due = clock::now();
      line = what + r.restored.cause;
    } else {
      figures_.problem = r.found + "; not put back: " + r.restored.cause;
      // A check that keeps failing says so once, until what it finds changes.
      if (figures_.problem != last_logged_) line = what + "not put back: " + r.restored.cause;
      last_logged_ = figures_.problem;
    }
  }
  if (!line.empty() && on_.log) on_.log(line);
}

void sink::settle(const std::vector<decision>& batch, const std::vector<std::uint32_t>& tries,
                  const std::vector<clock::duration>& waits, std::vector<outcome>& outcomes,
                  clock::duration took) {
  // What is reported: each change that landed, and each refused at its first try (one that is
  // tried again says so); a change that fails again says nothing more.
  std::vector<decision> told;
  std::vector<outcome> told_outcomes;
  std::vector<retry> again;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    outcome& o = outcomes[i];
    if (!o.ok && o.retry) {
      const clock::duration wait =
          tries[i] == 0 ? clock::duration(first_wait) : std::min<clock::duration>(waits[i] * 2, longest_wait);
      again.push_back({batch[i], /*again=*/true, tries[i] + 1, wait, clock::now() + wait});
      if (tries[i] != 0) continue;
      o.cause += "; tried again in " + whole_seconds(wait) + " and after, until it lands";
    }
    told.push_back(batch[i]);
    told_outcomes.push_back(o);
  }
  // The ban list first, so that whoever reads a log line of this batch finds the file updated.
  if (on_.after_batch) on_.after_batch();
  if (!told.empty()) on_.report(told, told_outcomes);
  if (batch_seconds_) {
    batch_seconds_->observe(std::chrono::duration<double>(took).count());
    batch_size_->observe(static_cast<double>(batch.size()));
    std::uint64_t refused = 0;
    for (const outcome& o : outcomes) refused += o.ok ? 0 : 1;
    if (refused != 0) errors_->add(refused);
  }
  scoped_hold hold(mtx_);
  in_flight_ = 0;
  figures_.last_batch = batch.size();
  figures_.last_batch_ms = std::chrono::duration<double, std::milli>(took).count();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (outcomes[i].ok) {
      figures_.applied += 1;
      missing_.erase(batch[i].key);
    } else if (tries[i] == 0) {
      figures_.refused += 1;
    }
  }
  for (retry& r : again) {
    // A newer change of the key came while this one was in flight: it takes its place.
    bool newer = false;
    for (const decision& q : queue_) newer = newer || q.key == r.d.key;
    if (newer) continue;
    refused_.insert(r.d.key);
    ++pending_[r.d.key];
    retrying_.push_back(std::move(r));
  }
  std::stable_sort(retrying_.begin(), retrying_.end(),
                   [](const retry& a, const retry& b) { return a.due < b.due; });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (auto it = pending_.find(batch[i].key); it != pending_.end() && --it->second == 0) {
      pending_.erase(it);
    }
  }
}

}  // namespace quorvan::sinks
