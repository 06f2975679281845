// The firewall as a sink on a thread of its own. The daemon's centre pushes each decision (a ban
// or a lift) and returns at once; the sink's thread takes whatever queued while its last batch
// ran and hands it to the backend as one batch, keeping the order of the pushes (so a ban goes
// before its lift). The batch's outcomes go to the report hook, each with its cause when the
// firewall refused. Reading logs and answering the control socket therefore never wait for a
// firewall.
//
// A change the firewall refused but may take later (outcome::retry: its table was away) is not
// reported as applied: it is tried again after 1 s, then after twice as long each time up to a
// minute, until it lands or a newer change of its key takes its place; only its first failure
// and its landing are reported. While the thread waits it asks the backend's check() whether the
// firewall still holds what it was given (nftables: its table flushed by a reload of
// nftables.service), and the backend puts back what it lacks from the in_force hook: when the
// backend's watch says the firewall changed (a thread of the sink's own waits on it) and when
// the backend says a check is due; with no watch to be had, four times a second. For a backend
// that checks nothing (ufw, the recording one) it sleeps until a change comes.
//
// A stop is prompt: the batch in flight ends (for ufw, the one command in flight), the rest of
// the queue is dropped; the state journal still holds those decisions as not applied, and the
// next run applies them.
//
// A switch of firewall goes first on the sink's thread (a handover): the bans in force are applied
// in this firewall, then removed from the one that held them before, and only then do the batches
// queued meanwhile follow, so that a lift never overtakes the ban it lifts.
//
// Threads: push(), pending(), held(), now() from any thread; start() and stop() from the
// owner's. The hooks run on the sink's thread, without the sink's lock held.
#ifndef THORNWALL_DAEMON_SINKS_SINK_HPP
#define THORNWALL_DAEMON_SINKS_SINK_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "decider.hpp"
#include "figures/registry.hpp"
#include "result.hpp"
#include "sinks/backend.hpp"
#include "thread_annotations.hpp"

namespace quorvan::sinks {

struct figures {
  std::string kind;                    // the backend's
  std::size_t queued = 0;              // changes waiting, the batch in flight included
  std::size_t last_batch = 0;          // changes in the last batch applied
  double last_batch_ms = 0;            // how long it took
  std::uint64_t applied = 0;           // changes the firewall confirmed since start
  std::uint64_t refused = 0;           // changes it refused
  std::size_t retrying = 0;            // refused changes waiting to be tried again
  std::time_t restored_at = 0;         // when check() last put the firewall back; 0: never
  std::string restored;                // what it found then, and what it put back
  std::string problem;                 // what check() found and could not put back; "" when none
};

class sink {
 public:
  // What became of a batch: outcomes[i] of batch[i].
  using report_hook =
      std::function<void(const std::vector<decision>& batch, const std::vector<outcome>& outcomes)>;
  using batch_hook = std::function<void()>;
  struct hooks {
    report_hook report;
    batch_hook before_batch;  // before the backend is given a batch
    batch_hook after_batch;   // once it answered, before the report
    in_force_now in_force;    // what check() puts back; no checks without it
    std::function<void(const std::string&)> log;  // what check() found and did
    ::quorvan::figures::registry* registry = nullptr;  // where its figures are registered, if anywhere
  };

  // The bans in force handed from the firewall that held them before to this one, before the
  // first batch: each of bans applied here, then each of leftovers removed there. done hears
  // what became of each (removed is empty without from), unless a stop came first.
  struct handover {
    std::unique_ptr<backend> from;  // null: the old firewall cannot be reached
    std::vector<change> bans;       // verb::ban, again, each with its time left
    std::vector<change> leftovers;  // verb::lift, again: what from may hold of the daemon's
    std::function<void(const std::vector<outcome>& applied, const std::vector<outcome>& removed)>
        done;                       // empty: there is no handover
  };

  // Runs start() of the backend with in_force, then its thread, which begins with move. Fails,
  // with the backend's cause, when the backend cannot start; started, what the backend said all
  // the same goes to on.log.
  static quorvan::result<std::unique_ptr<sink>> start(std::unique_ptr<backend> firewall,
                                                      const std::vector<change>& in_force,
                                                      hooks on, handover move = {});
  ~sink();  // stop()
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;

  // Queues d; now is the clock that gives a ban its time left. again: d may have been applied
  // before (a run that crashed).
  void push(const decision& d, std::time_t now, bool again = false);
  // Queues each of ds in order, waking the thread once.
  void push(const std::vector<decision>& ds, std::time_t now);
  // Ends the thread after the change or batch in flight; what is still queued is dropped.
  void stop();

  // True while a change of key is queued, in flight or waiting to be tried again.
  bool pending(const std::string& key) const;
  // False when the firewall does not hold key's ban: it refused it (tried again), or the last
  // check found it missing and could not put it back.
  bool held(const std::string& key) const;
  figures now() const;

 private:
  sink(std::unique_ptr<backend> firewall, hooks on);
  using clock = std::chrono::steady_clock;
  // A change to try again.
  struct retry {
    decision d;
    bool again = false;
    std::uint32_t tries = 1;  // failures so far
    clock::duration wait{};   // before this try; doubled after each failure
    clock::time_point due;
  };
  void run();  // the sink's thread
  bool hand_over();  // the sink's thread, first: false when a stop came before it was done
  // changes through to, one at a time where to has no transactions; false on a stop between two.
  bool apply_all(backend& to, const std::vector<change>& changes, std::vector<outcome>& out);
  void check();  // the sink's thread: the backend's check(), its report logged and kept
  void wait_for_changes();  // the watcher's thread: a check owed at each of watch_'s wakes
  void settle(const std::vector<decision>& batch, const std::vector<std::uint32_t>& tries,
              const std::vector<clock::duration>& waits, std::vector<outcome>& outcomes,
              clock::duration took);
  void drop_retry(const std::string& key) REQUIRES(mtx_);

  const std::unique_ptr<backend> firewall_;  // called on the sink's thread only
  const hooks on_;
  const std::string kind_;
  handover move_;                           // the sink's thread's alone, once started

  mutable mutex mtx_;
  std::condition_variable wake_;            // a push or a stop
  std::deque<decision> queue_ GUARDED_BY(mtx_);              // in push order
  std::deque<change> changes_ GUARDED_BY(mtx_);              // beside queue_
  std::deque<retry> retrying_ GUARDED_BY(mtx_);              // in order of failure
  std::unordered_set<std::string> refused_ GUARDED_BY(mtx_);  // the keys in retrying_
  std::unordered_set<std::string> missing_ GUARDED_BY(mtx_);  // the last check's not_held
  std::string last_logged_ GUARDED_BY(mtx_);                  // the last problem logged
  std::unordered_map<std::string, std::size_t> pending_ GUARDED_BY(mtx_);  // changes per key
  std::size_t in_flight_ GUARDED_BY(mtx_) = 0;
  bool stopping_ GUARDED_BY(mtx_) = false;
  bool check_owed_ GUARDED_BY(mtx_) = false;   // the watch saw the firewall change
  bool watch_broken_ GUARDED_BY(mtx_) = false;  // its poll failed: back to the timer
  figures figures_ GUARDED_BY(mtx_);
  std::unique_ptr<watch> watch_;            // made before the threads; null: checks on a timer
  std::thread thread_;                      // started last
  std::thread watcher_;                     // waits on watch_, when there is one
  // In the registry, when there is one: each batch's time and size, and each change refused.
  ::quorvan::figures::histogram* batch_seconds_ = nullptr;
  ::quorvan::figures::histogram* batch_size_ = nullptr;
  ::quorvan::figures::counter* errors_ = nullptr;
  // What the firewall's drop rules stopped, by set, as the sink's thread last read it.
  struct dropped_now {
    std::uint64_t packets = 0, bytes = 0;
  };
  std::map<std::string, dropped_now> dropped_ GUARDED_BY(mtx_);
  void read_dropped();  // the sink's thread; registers a set's figures when it first sees it
  void ask_dropped() REQUIRES(mtx_);  // a reader of the figures: a reading asked for when stale
  bool dropped_asked_ GUARDED_BY(mtx_) = false;
  clock::time_point dropped_at_ GUARDED_BY(mtx_){};  // the last reading's time
  std::vector<::quorvan::figures::registration> registered_;  // dropped first, while the rest stands
};

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_SINK_HPP
