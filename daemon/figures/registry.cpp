/*
 * Keeps one map entry per name and label set, found or made by slot() under the mutex. Counters,
 * gauges and histograms sit behind unique_ptr in their entry, so the references handed out stay
 * good while the map grows, and their holders change them without the lock. A computed figure
 * holds a function instead and is tied to its registration by an id, which drop() looks for when
 * the registration ends. Readings walk the map under the same mutex, so a computed function runs
 * with it held.
 */
#include "figures/registry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvan::figures {

// Clearing the other's owner leaves one object to drop the figure; a null owner marks an empty
// registration, so its leftover id does no harm.
registration::registration(registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

registration& registration::operator=(registration&& other) noexcept {
  if (this != &other) {
    // Drops the figure held so far before taking the new one. If the new one replaced it under the
    // same name and labels, say id 4 by id 5, drop(4) finds nothing and the newer figure stays.
    if (owner_) owner_->drop(id_);
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

registration::~registration() {
  if (owner_) owner_->drop(id_);
}

// The bucket array is sized from bounds_, not from the moved-from parameter, which works because
// bounds_ is declared, and so initialised, before counts_.
histogram::histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void histogram::observe(double v) {
  // Finds the first bound not less than v. With bounds 0.01, 0.1 and 1, both 0.042 and 0.1 land in
  // bucket 1, and 5 lands in bucket 3, the one past the last bound.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<std::uint64_t> histogram::counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

namespace {

// Each bucket read once, so that the cumulative counts and the total agree within one reading.
void read_histogram(const histogram& h, reading& r) {
  const std::vector<std::uint64_t> counts = h.counts();
  std::uint64_t below = 0;
  r.buckets.reserve(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Counts of 2, 3, 0, 1 become 2, 5, 5, 6, and the last of these is the total.
    below += counts[i];
    r.buckets.emplace_back(i < h.bounds().size() ? h.bounds()[i] : HUGE_VAL, below);
  }
  r.value = static_cast<double>(below);
  // Loaded apart from the counts, so with observe() running at the same time the sum may differ
  // from them by a value or so.
  r.sum = h.sum();
}

}  // namespace

double registry::entry::now() const {
  if (count) return static_cast<double>(count->value());
  if (level) return level->value();
  if (spread) {
    std::uint64_t n = 0;
    for (const std::uint64_t c : spread->counts()) n += c;
    return static_cast<double>(n);
  }
  return computed ? computed() : 0;
}

registry::entry& registry::slot(std::string_view name, std::string_view help, figures::kind k,
                                const labels& with) {
  auto [it, made] = entries_.try_emplace(key{std::string(name), with});
  entry& e = it->second;
  if (made) {
    e.help = std::string(help);
    e.kind = k;
  } else if (e.kind != k) {
    std::abort();  // one name, two kinds: the caller's fault, caught by any test that runs it
  }
  return e;
}

counter& registry::counter_of(std::string_view name, std::string_view help, const labels& with) {
  scoped_hold hold(mtx_);
  entry& e = slot(name, help, kind::counter, with);
  if (!e.count) e.count = std::make_unique<counter>();
  return *e.count;
}

gauge& registry::gauge_of(std::string_view name, std::string_view help, const labels& with) {
  scoped_hold hold(mtx_);
  entry& e = slot(name, help, kind::gauge, with);
  if (!e.level) e.level = std::make_unique<gauge>();
  return *e.level;
}

histogram& registry::histogram_of(std::string_view name, std::string_view help,
                                  std::vector<double> bounds, const labels& with) {
  scoped_hold hold(mtx_);
  entry& e = slot(name, help, kind::histogram, with);
  if (!e.spread) e.spread = std::make_unique<histogram>(std::move(bounds));
  return *e.spread;
}

registration registry::computed(std::string_view name, std::string_view help, kind k,
                                const labels& with, std::function<double()> value) {
  scoped_hold hold(mtx_);
  entry& e = slot(name, help, k, with);
  if (e.count || e.level || e.spread || k == kind::histogram) std::abort();  // a counted figure's place, whose holders would dangle
  e.computed = std::move(value);
  // Ids start at 1 and counted figures keep 0, so drop() cannot match one of those. A fresh id
  // also cuts off the registration this one replaces.
  e.id = next_id_++;
  return registration(this, e.id);
}

// Waits for the mutex that readings hold while they call computed functions, so once this returns
// the function is not running and what it captured may go. The map is sorted by name, hence the
// linear search by id.
void registry::drop(std::uint64_t id) {
  scoped_hold hold(mtx_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.id == id) {
      entries_.erase(it);
      return;
    }
  }
}

std::vector<reading> registry::read() const {
  scoped_hold hold(mtx_);
  std::vector<reading> out;
  out.reserve(entries_.size());
  for (const auto& [k, e] : entries_) {
    // The initialisers follow the order of reading's members: value, buckets and sum start empty
    // and are filled below.
    reading r{k.first, e.help, k.second, e.kind, 0, {}, 0};
    if (e.spread) {
      read_histogram(*e.spread, r);
    } else {
      r.value = e.now();
    }
    out.push_back(std::move(r));
  }
  return out;
}

double registry::value(std::string_view name, const labels& with) const {
  scoped_hold hold(mtx_);
  const auto it = entries_.find(key{std::string(name), with});
  return it == entries_.end() ? 0 : it->second.now();
}

double registry::total(std::string_view name) const {
  scoped_hold hold(mtx_);
  double sum = 0;
  // Empty labels sort before any others, so this starts at the first entry of the name, and the
  // loop ends at the first entry of another name.
  for (auto it = entries_.lower_bound(key{std::string(name), {}});
       it != entries_.end() && it->first.first == name; ++it) {
    sum += it->second.now();
  }
  return sum;
}

}  // namespace quorvan::figures
