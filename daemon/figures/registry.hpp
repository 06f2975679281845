// The daemon's figures in one place. A component registers each of its counters and gauges once,
// by name and labels, and changes it where the event happens; whoever reports (thornwallctl
// status, a metrics page) reads the registry, never a copy the component keeps for it.
//
//   counter& bans = figures.counter("thornwall_bans_total", "Bans made", {{"origin", "log"}});
//   bans.add();
//   figures.computed("thornwall_firewall_queue", "Changes waiting", {}, [&] { return queued(); });
//
//   histogram& took = figures.histogram_of("thornwall_firewall_batch_seconds", "...", {0.01, 0.1, 1});
//   took.observe(0.042);
//
// A counter only grows and a gauge is set; a histogram counts each value it observes in the
// first bucket whose upper bound holds it. All are atomics, so changing one costs no lock and
// never waits for a reader. A computed figure is asked its value by each reading, on the reader's
// thread, under the registry's lock: it must be cheap and thread-safe, must not touch the
// registry, and must not take a lock its owner holds while it registers figures; the component
// that registered it drops it (the registration it was given) before it goes. Counters and gauges live as long as the
// registry: a component that a reload replaces finds its counts where it left them.
//
// Threads: any. One mutex guards the table of figures; changes of values never take it.
#ifndef THORNWALL_DAEMON_FIGURES_REGISTRY_HPP
#define THORNWALL_DAEMON_FIGURES_REGISTRY_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "thread_annotations.hpp"

namespace quorvan::figures {

// Label names and values, in the order given; {"source", "file /var/log/auth.log"}.
using labels = std::vector<std::pair<std::string, std::string>>;

enum class kind { counter, gauge, histogram };

class counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counts of observed values by bucket; its bounds are fixed when it is made.
class histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; a bucket past the last holds the rest.
  explicit histogram(std::vector<double> bounds);
  // Lock-free: one search of the bounds and two atomic adds.
  void observe(double v);
  const std::vector<double>& bounds() const { return bounds_; }
  // Each bucket's count (bounds().size() + 1 of them, not cumulative) and the sum of values.
  std::vector<std::uint64_t> counts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// One figure as a reading found it.
struct reading {
  std::string name;
  std::string help;
  figures::labels labels;
  figures::kind kind = kind::counter;
  double value = 0;  // a histogram's: how many values it observed
  // A histogram's: the count of values at most each upper bound (cumulative, the last +Inf's
  // equal to value), and their sum.
  std::vector<std::pair<double, std::uint64_t>> buckets;
  double sum = 0;
};

class registry;

// Keeps a computed figure registered while it lives; move-only.
class registration {
 public:
  registration() = default;
  registration(registration&& other) noexcept;
  registration& operator=(registration&& other) noexcept;
  ~registration();

 private:
  friend class registry;
  registration(registry* owner, std::uint64_t id) : owner_(owner), id_(id) {}
  registry* owner_ = nullptr;
  std::uint64_t id_ = 0;
};

class registry {
 public:
  registry() = default;
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  // The counter or gauge of that name and labels, made on first use. The help of the first
  // registration stands. A name is of one kind: asking for a gauge of a counter's name (or the
  // other way) is a fault of the caller, and aborts.
  counter& counter_of(std::string_view name, std::string_view help, const labels& with = {})
      EXCLUDES(mtx_);
  gauge& gauge_of(std::string_view name, std::string_view help, const labels& with = {})
      EXCLUDES(mtx_);
  // The bounds of the first registration stand, as its help does.
  figures::histogram& histogram_of(std::string_view name, std::string_view help,
                                   std::vector<double> bounds, const labels& with = {})
      EXCLUDES(mtx_);
  // A figure whose value read() computes when asked, until the registration goes. Registered
  // again under the same name and labels (a reload's new component before the old one goes),
  // the newer stands.
  [[nodiscard]] registration computed(std::string_view name, std::string_view help, kind k,
                                      const labels& with, std::function<double()> value)
      EXCLUDES(mtx_);

  // Every figure, sorted by name and then by labels.
  std::vector<reading> read() const EXCLUDES(mtx_);
  // One figure's value; 0 when there is none of that name and labels.
  double value(std::string_view name, const labels& with = {}) const EXCLUDES(mtx_);
  // The sum over every figure of that name, whatever its labels (of histograms, their counts).
  double total(std::string_view name) const EXCLUDES(mtx_);

 private:
  friend class registration;
  struct entry {
    std::string help;
    figures::kind kind = kind::counter;
    std::unique_ptr<counter> count;  // a counter's
    std::unique_ptr<gauge> level;    // a gauge's
    std::unique_ptr<figures::histogram> spread;  // a histogram's
    std::function<double()> computed;
    std::uint64_t id = 0;            // a computed figure's registration
    double now() const;
  };
  using key = std::pair<std::string, labels>;
  entry& slot(std::string_view name, std::string_view help, figures::kind k, const labels& with)
      REQUIRES(mtx_);
  void drop(std::uint64_t id) EXCLUDES(mtx_);

  mutable mutex mtx_;
  std::map<key, entry> entries_ GUARDED_BY(mtx_);
  std::uint64_t next_id_ GUARDED_BY(mtx_) = 1;
};

}  // namespace quorvan::figures

#endif  // THORNWALL_DAEMON_FIGURES_REGISTRY_HPP
