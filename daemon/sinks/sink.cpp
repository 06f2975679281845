#include "sinks/sink.hpp"

#include <algorithm>

namespace quorvan::sinks {

namespace {

change as_change(const decision& d, std::int64_t seconds_left, bool again) {
  change c;
  c.again = again;
  c.what = d.what == decision::kind::ban ? change::verb::ban : change::verb::lift;
  c.address = d.key;
  c.seconds_left = c.what == change::verb::ban ? std::max<std::int64_t>(seconds_left, 1) : 0;
  return c;
}

}  // namespace

std::unique_ptr<sink> sink::start(std::unique_ptr<backend> firewall,
                                  const std::vector<change>& in_force, hooks on,
                                  std::string& error, handover move) {
  const outcome ready = firewall->start(in_force);
  if (!ready.ok) {
    error = firewall->kind() + ": " + ready.cause;
    return nullptr;
  }
  // Started, but with something to say: the caller logs it.
  error = ready.cause.empty() ? std::string() : firewall->kind() + ": " + ready.cause;
  auto s = std::unique_ptr<sink>(new sink(std::move(firewall), std::move(on)));
  s->move_ = std::move(move);
  s->thread_ = std::thread(&sink::run, s.get());
  return s;
}

sink::sink(std::unique_ptr<backend> firewall, hooks on)
    : firewall_(std::move(firewall)), on_(std::move(on)), kind_(firewall_->kind()) {
  figures_.kind = kind_;
}

sink::~sink() { stop(); }

void sink::push(const decision& d, std::time_t now, bool again) {
  {
    std::lock_guard<std::mutex> hold(mtx_);
    if (stopping_) return;
    queue_.push_back(d);
    changes_.push_back(as_change(d, static_cast<std::int64_t>(d.expires) - now, again));
    ++pending_[d.key];
  }
  wake_.notify_one();
}

void sink::push(const std::vector<decision>& ds, std::time_t now) {
  if (ds.empty()) return;
  {
    std::lock_guard<std::mutex> hold(mtx_);
    if (stopping_) return;
    for (const decision& d : ds) {
      queue_.push_back(d);
      changes_.push_back(as_change(d, static_cast<std::int64_t>(d.expires) - now, false));
      ++pending_[d.key];
    }
  }
  wake_.notify_one();
}

void sink::stop() {
  {
    std::lock_guard<std::mutex> hold(mtx_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool sink::pending(const std::string& key) const {
  std::lock_guard<std::mutex> hold(mtx_);
  return pending_.count(key) != 0;
}

figures sink::now() const {
  std::lock_guard<std::mutex> hold(mtx_);
  figures f = figures_;
  f.queued = queue_.size() + in_flight_;
  return f;
}

bool sink::apply_all(backend& to, const std::vector<change>& changes, std::vector<outcome>& out) {
  const std::size_t step = to.one_at_a_time() ? 1 : std::max<std::size_t>(changes.size(), 1);
  for (std::size_t begin = 0; begin < changes.size(); begin += step) {
    {
      std::lock_guard<std::mutex> hold(mtx_);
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
  for (;;) {
    std::vector<decision> batch;
    std::vector<change> changes;
    {
      std::unique_lock<std::mutex> hold(mtx_);
      wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // Everything that queued while the last batch ran goes as one; a firewall without
      // transactions takes one change, so a stop never waits behind a queue of commands.
      const std::size_t take = singly ? 1 : queue_.size();
      for (std::size_t i = 0; i < take; ++i) {
        changes.push_back(std::move(changes_.front()));
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
        changes_.pop_front();
      }
      in_flight_ = batch.size();
    }
    if (on_.before_batch) on_.before_batch();
    const auto began = std::chrono::steady_clock::now();
    std::vector<outcome> outcomes = firewall_->apply(changes);
    outcomes.resize(batch.size(), outcome{false, "the firewall gave no answer"});
    settle(batch, outcomes, std::chrono::steady_clock::now() - began);
  }
}

void sink::settle(const std::vector<decision>& batch, const std::vector<outcome>& outcomes,
                  std::chrono::steady_clock::duration took) {
  // The ban list first, so that whoever reads a log line of this batch finds the file updated.
  if (on_.after_batch) on_.after_batch();
  on_.report(batch, outcomes);
  std::lock_guard<std::mutex> hold(mtx_);
  in_flight_ = 0;
  figures_.last_batch = batch.size();
  figures_.last_batch_ms = std::chrono::duration<double, std::milli>(took).count();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    (outcomes[i].ok ? figures_.applied : figures_.refused) += 1;
    if (auto it = pending_.find(batch[i].key); it != pending_.end() && --it->second == 0) {
      pending_.erase(it);
    }
  }
}

}  // namespace quorvan::sinks
