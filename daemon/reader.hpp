// One [[watch]] at work: its source's lines read by its service's recogniser, and each failure
// handed to the centre under the key the watch counts it by (an address, or the prefix it lies
// in). A backlog (a source with far more to read at once than a pump's batch) goes through
// stages of its own on threads of their own (scan::batch_pipeline: framed and read on workers,
// settled and counted in line order), which run on from one pump into the next while the
// source has more; lines that come one at a time are read on the caller's thread.
//
// It knows nothing of other watches, the firewall or the control socket: the daemon's loop pumps
// it when its source is ready, and reads its figures for status.
//
// Threads: every member from the daemon's reading loop only; while a backlog's stages run, their
// threads use the reader's recogniser and clock, so the members that touch those (connections(),
// a rewrite of the journal) wait for finish() first.
#ifndef THORNWALL_DAEMON_READER_HPP
#define THORNWALL_DAEMON_READER_HPP

#include <poll.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "address/prefix_set.hpp"
#include "allow/allowlist.hpp"
#include "centre.hpp"
#include "config/config.hpp"
#include "control/protocol.hpp"
#include "figures/registry.hpp"
#include "patterns/recogniser.hpp"
#include "patterns/stamp.hpp"
#include "result.hpp"
#include "scan/batches.hpp"
#include "sources/sources.hpp"
#include "state/journal.hpp"

namespace quorvan {

struct settled_failure;
struct counted_failure;

class reader {
 public:
  using clock = std::chrono::steady_clock;

  // The reader of wanted, counting into core with white as the whitelist (both outlive it: the
  // set white holds at a pump is taken for that pump's lines);
  // its prefixes from settings. kept: what the state journal gave back, for the connections
  // already counted and where the source stood. Its source is not opened until the first pump.
  // Its lines read go to registry, when given, as thornwall_lines_read_total{source}.
  static result<std::unique_ptr<reader>> make(const config::settings& settings,
                                              const config::watch& wanted,
                                              const allow::allowlist& white, centre& core,
                                              const state::recovered& kept,
                                              figures::registry* registry = nullptr);
  ~reader();  // finish() first
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Reads what the source has, counting each failure; then notes where the source stands.
  void pump();
  // Whether pump() is due: its descriptor is among the readable ones, or its retry time came.
  bool due(const std::vector<pollfd>& ready, clock::time_point now) const;
  int wait_fd() const { return source_->wait_fd(); }
  clock::time_point next_due() const { return due_; }

  // Waits for a backlog's stages to count every line handed to them.
  void finish();
  // A backlog's stages are still counting.
  bool counting() const { return stages_ != nullptr; }
  // A backlog is being read: the source had more to read at once at its last pump.
  bool behind() const { return stages_ != nullptr || in_backlog_; }
  // True once, after a backlog was caught up with: the heap has megabytes to give back.
  bool take_caught_up() { return std::exchange(caught_up_, false); }

  // The connections the recogniser remembers as having counted a try, by the journal's key.
  void connections(std::vector<std::pair<std::string, std::time_t>>& out) const;
  // For status: the source's name, lines read (and counted) and its problem, if any.
  control::source_row figures() const;
  const std::string& source_name() const { return source_->name(); }

 private:
  reader(const config::settings& settings, const config::watch& wanted,
         const allow::allowlist& white, centre& core);

  void take(const sources::line& line);
  void pump_in_batches();
  void start_stages();
  void read_batch(scan::batch& b) const;  // any order: frames and reads the lines
  void settle_batch(scan::batch& b);      // in line order: the clock and memory
  void prepare_batch(scan::batch& b);     // any order: keys, journal and log lines
  void count_batch(scan::batch& b);       // in line order: the centre
  // One failure, from the source at position: each attempt to the centre, the first with note.
  void count(const counted_failure& f, const std::string& note, std::string_view position);
  void alone(const counted_failure& f) const;  // logs f's ban of its address alone
  void make_failure(const address::prefix_set& white, const address::ip& client, std::string_view address,
                    const std::optional<patterns::connection>& remembered,
                    std::string_view pattern, std::uint32_t attempts, std::time_t when,
                    counted_failure& f) const;
  void append_note(std::string& out, const counted_failure& f) const;
  // Adds n to the failures of pattern (its counter made at its first failure); n lines to the
  // unmatched. Any stage's thread.
  void count_failures(std::string_view pattern, std::uint64_t n) EXCLUDES(figures_mtx_);
  void count_unmatched(std::uint64_t n) const { if (unmatched_) unmatched_->add(n); }

  const config::watch wanted_;
  const allow::allowlist& allowed_;
  // The set allowed_ held at the start of the last pump, and its generation (read first: a set
  // swapped in between is taken again at the next pump).
  std::uint64_t white_seen_ = 0;
  std::shared_ptr<const address::prefix_set> white_;
  centre& core_;
  std::unique_ptr<sources::source> source_;
  std::unique_ptr<patterns::recogniser> recogniser_;
  patterns::line_clock times_;      // syslog times have no year: each takes the clock's as read
  const std::string name_;          // what its failures are counted under
  const std::string journal_watch_;  // name_ as the journal writes it
  int v4_prefix_ = 32, v6_prefix_ = 128;  // addresses are counted and banned per such prefix
  std::string written_position_;    // the last position the journal has for this source
  std::string reason_;              // what counted the last failure ("sshd sshd-failed-password")
  std::string_view reason_pattern_;  // the recogniser's pattern id reason_ was made of
  clock::time_point due_ = clock::time_point::min();  // when a pump is due without an event
  std::vector<std::unique_ptr<scan::batch>> spare_;  // batches an earlier pump filled, to reuse
  // The settling's own room for a batch's failures, copied to the batch whole: the batch's room
  // was last read on other cores, and filled a failure at a time it cost a trip to them for each.
  std::vector<settled_failure> settling_;
  bool in_backlog_ = false;  // a pump since the source last caught up ran its batches on threads
  bool caught_up_ = false;   // see take_caught_up()
  // Lines handed to the stages and not counted yet, which the source's figures leave out.
  std::atomic<std::uint64_t> in_stages_{0};
  // A backlog's stages, kept from one pump to the next while the source has more to read at
  // once. Last: it goes first, and its threads use the rest.
  std::unique_ptr<scan::batch_pipeline> stages_;
  // Lines read and counted as the last pump left them, for a reading on another thread.
  std::atomic<std::uint64_t> lines_counted_{0};
  figures::registry* registry_ = nullptr;  // where its figures are; none when null
  figures::counter* unmatched_ = nullptr;  // in registry_
  // The failures counted per pattern, found by the recogniser's id; the reading loop and the
  // settling stage ask it.
  mutex figures_mtx_;
  std::map<std::string, figures::counter*, std::less<>> failures_ GUARDED_BY(figures_mtx_);
  figures::registration registered_, waiting_;  // dropped first
};

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_READER_HPP
