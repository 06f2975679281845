// The daemon's centre: the decider, the state journal and the firewall sink, put together so that
// every attempt, ban and lift takes one road whoever asks for it (a log line, thornwallctl, a
// sweep). Each decision is recorded in the state journal before it goes to the sink, and written
// to the file before the sink changes the firewall (a backlog's bans are held with their
// failures until then); after each batch the sink applies, the ban list file gets the lines of
// the bans made since its last write (appended: a ban costs the same however many are in
// force), and is rewritten whole from the decider's bans only after a lift; at start the journal
// and the ban list are merged and the list rewritten whole, so every rule the daemon put in the
// firewall is listed and in due course lifted, whatever crash came between. A start
// whose firewall is not the one the state records hands the bans in force over from the old one
// (sinks/firewall_switch.hpp).
//
// Threads: the reading loop calls attempt() and sweep() (a backlog's attempts() come from the
// thread that counts its batches, while the reading loop reads on); the control socket's thread
// calls ban(), lift(), forget() and the read-only members; the sink's thread writes what the
// journal holds before each batch it applies, and reports outcomes. mtx
// orders them: one address has at most one ban in force, whoever asks. No member waits for the
// firewall.
#ifndef THORNWALL_DAEMON_CENTRE_HPP
#define THORNWALL_DAEMON_CENTRE_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brief_mutex.hpp"
#include "thread_annotations.hpp"
#include "decider.hpp"
#include "result.hpp"
#include "figures/registry.hpp"
#include "sinks/sink.hpp"
#include "state/journal.hpp"

namespace quorvan {

struct centre_options {
  policy rules;
  std::string state_dir;
  std::string ban_list;      // the ban list file: read at start, written when write_ban_list
  bool write_ban_list = true;
  bool dry_run = false;      // log "would ban" and "would lift"
  std::function<bool(const std::string&)> whitelisted;  // a key that is never banned
  std::function<void(const std::string&)> log;
  std::function<void(std::string_view)> log_lines;  // several, each ended by a line feed
  // Each ban this host makes itself (its own counting, an admin's), with why; never a ban
  // another host shared. Called under the centre's lock: it must only queue.
  std::function<void(const decision&, const std::string& reason)> made;
  // Each failure counted (not one of a banned key), with the watch that counted it and what
  // did; the fleet's count sends them on. Called under the centre's lock: it must only queue.
  std::function<void(const std::string& key, std::time_t when, const std::string& watch,
                     const std::string& reason)>
      counted_failure;
  // The connections the readers remember as having counted a try, for a rewrite of the state
  // journal from what the daemon holds. Called by compact() and sweep(), on the reading loop's
  // thread.
  state::journal::connections_now connections;
  // Where the centre and its sink register their figures; none when null.
  ::quorvan::figures::registry* registry = nullptr;
};

// A ban as thornwallctl list shows it.
struct listed_ban {
  std::string key;
  ban_term term;  // its offence included
  bool pending = false;  // not yet confirmed by the firewall
  std::string origin;    // the host of the fleet that made it; "" when this host did
  bool held = true;      // false: the firewall does not hold it (refused, or lost and not put
                         // back); the sink tries again
};

class centre {
 public:
  // Replays the state journal, merges the ban list, starts the sink with firewall and queues
  // what a crash left unapplied. Fails, with the cause, when the daemon cannot run.
  static result<std::unique_ptr<centre>> start(centre_options options,
                                               std::unique_ptr<sinks::backend> firewall,
                                               state::recovered& kept);
  ~centre();  // stops the sink at once; queued changes stay in the journal for the next run

  // What became of an attempt.
  enum class tally { counted, banned, was_banned };
  // A failure of key at when, from source now at position: counted (and banned when it reached
  // the limit), unless key's ban is in force at when, or that of a prefix holding it
  // (was_banned: nothing is recorded); a ban over by when that no sweep has lifted yet is
  // lifted first, at its expiry. watch: the name
  // of the watch that saw it, whose limits count it. reason: what counted it ("sshd
  // sshd-failed-password"), for a ban it leads to. counted, when given, is called under the
  // lock once the failure is known to count, before its ban is made: a caller's log line of
  // the failure so goes before the ban's.
  tally attempt(const std::string& key, std::time_t when, const std::string& source,
                std::string_view position, const std::string& connection = {},
                const std::string& watch = {}, const std::string& reason = {},
                const std::function<void()>& counted = {});
  // A failure of a batch of a backlog's lines, made ready for attempts() on any thread.
  struct prepared_failure {
    const std::string* key = nullptr;
    std::time_t when = 0;
    std::uint32_t attempts = 1;
    std::string_view position;               // where the source stands after its line
    const std::string* connection = nullptr;  // the key of the connection it counted, or ""
    std::string_view lines;  // what the journal holds of it: state::journal::failure_lines()
    std::string_view note;   // its log line, ended by a line feed
    const std::string* reason = nullptr;  // what counted it, for a ban it leads to
  };
  // A batch's failures from source seen by watch, in line order, each counted as attempt()
  // counts it, for far less: the lock is taken once for a run of them, the journal lines and
  // log lines of the failures that ban nothing go in whole (those of failures that follow each
  // other in memory in one go), and the run's bans go to the firewall together once recorded.
  // Each failure's log line goes before the lines of any ban it leads to; banned(i) is called
  // under the lock, after the run's failure lines, for each failures[i] that led to a ban. The
  // position after the last failure recorded; empty when none was.
  std::string_view attempts(const std::vector<prepared_failure>& failures,
                            const std::string& source, const std::string& watch,
                            const std::function<void(std::size_t)>& banned);
  // A line that counted nothing moved source on.
  void moved(const std::string& source, const std::string& position);
  // Writes what the journal holds (the failures that led to no ban, for one write per batch of
  // lines, and a backlog's bans with them); the reading loop calls it after each batch, the
  // sink's thread before each batch it applies. It takes mtx only to note a failure.
  void flush();
  // Rewrites the journal short once it has grown, as sweep() does too: only while what
  // connections() gives is not changing.
  void compact();
  // True when key's ban is in force.
  bool banned(const std::string& key) const;

  // An admin's ban, lift and forget. The cause when refused ("already banned", "not banned").
  // A lift of a key without a ban lifts the first ban in force that inside(ban's key) accepts
  // (an address inside a banned prefix); lifted() names the key lifted. Control thread only.
  std::optional<std::string> ban(const std::string& key);
  std::optional<std::string> lift(const std::string& key,
                                  const std::function<bool(const std::string&)>& inside = {});
  const std::string& lifted() const { return lifted_key; }
  // A ban another host made (origin), for the seconds it has left; false when key is
  // whitelisted here or already banned. Any thread.
  bool ban_shared(const std::string& key, std::int64_t seconds, const std::string& origin);
  // Another host's admin lifted key on every host; false when it was not banned here. Any thread.
  bool lift_shared(const std::string& key, const std::string& origin);
  std::optional<std::string> forget(const std::string& key);
  // The whitelist changed: each ban in force it now covers is lifted. Any thread.
  void lift_whitelisted();

  // Runs the sweep due at or before now, if any; the time of the next one.
  std::time_t sweep(std::time_t now);

  std::vector<listed_ban> list() const;
  // As the last change left them, without waiting for mtx.
  std::size_t tracked() const;
  std::size_t bans() const;
  sinks::figures firewall() const;

 private:
  explicit centre(centre_options options);
  void decided(const decision& d) REQUIRES(mtx);  // journalled already
  // The sink's thread: what became of a batch.
  void outcomes(const std::vector<decision>& batch, const std::vector<sinks::outcome>& results);
  // Notes d for the ban list file's next write (a ban to append, or a lift: a rewrite).
  void listed(const decision& d) REQUIRES(mtx);
  // Brings the ban list file up to the decider's bans: the sink's thread after each batch,
  // start() after the replay. Appends the bans made since the last write; rewrites the file
  // whole at start, after a lift, or when the last write failed.
  void write_ban_list() EXCLUDES(mtx);
  void journalled(const status& written) REQUIRES(mtx);  // an append's; logs the first failure
  void lift_covered(std::time_t now) REQUIRES(mtx);  // as lift_whitelisted()
  void compact_journal() REQUIRES(mtx);
  // mtx held for a change of counting: the figures status shows are kept as it is let go.
  class SCOPED_CAPABILITY changing {
   public:
    explicit changing(centre& c) ACQUIRE(c.mtx) : c_(c), hold_(c.mtx) {}
    // The figures are kept while c.mtx is still held: hold_ goes after this body.
    ~changing() RELEASE() NO_THREAD_SAFETY_ANALYSIS { c_.keep_figures(); }
    changing(const changing&) = delete;
    changing& operator=(const changing&) = delete;

   private:
    centre& c_;
    scoped_hold<brief_mutex> hold_;
  };
  void keep_figures() REQUIRES(mtx);
  // Who made a ban, and why a ban was lifted, as their figures are labelled.
  enum class made_by { log, manual, peer };
  enum class lifted_by { expiry, manual, peer, whitelist };
  // A decision made: counted, and the families' bans in force kept; a ban the reading loop made
  // is timed until the firewall confirms it.
  void noted(const decision& d, made_by who) REQUIRES(mtx);
  void noted(const decision& d, lifted_by why) REQUIRES(mtx);

  const centre_options opts;
  mutable brief_mutex mtx;                  // orders counting and the journal's appends
  decider counting GUARDED_BY(mtx);
  std::unique_ptr<state::journal> journal;  // appends under mtx; flush() without it
  std::time_t last_sweep GUARDED_BY(mtx) = 0;
  // The bans in force another host made, by key, with that host.
  std::map<std::string, std::string> origins GUARDED_BY(mtx);
  bool journal_broken GUARDED_BY(mtx) = false;  // the failure is logged once
  // What counting holds, for status: stored under mtx, read without it, so that a status never
  // waits on a rewrite of the journal or a run of a backlog's attempts.
  std::atomic<std::size_t> tracked_now{0}, bans_now{0}, v6_bans_now{0};
  std::size_t v6_bans GUARDED_BY(mtx) = 0;  // of the bans in force, those of IPv6 keys
  // The bans the reading loop made and the firewall has not confirmed yet, with when the line
  // that reached the limit was counted: their latency is taken at the confirmation.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> unconfirmed
      GUARDED_BY(mtx);
  // The figures counted as decisions are made, in opts.registry (or own_figures when none).
  ::quorvan::figures::registry own_figures;
  std::array<::quorvan::figures::counter*, 3> bans_made{};   // by made_by
  std::array<::quorvan::figures::counter*, 4> lifts_made{};  // by lifted_by
  ::quorvan::figures::histogram* ban_latency = nullptr;
  std::string lifted_key;                   // the control thread's alone
  mutex list_mtx;                           // serialises writes of the ban list file; taken
                                            // before mtx
  // What changed of the bans since the ban list file was last written: the bans to append, in
  // order; none while list_whole (the next write rewrites it whole).
  std::vector<_ban> list_added GUARDED_BY(mtx);
  bool list_whole GUARDED_BY(mtx) = true;
  std::unique_ptr<sinks::sink> sink;        // set by start(); thread-safe; stopped first
  std::vector<::quorvan::figures::registration> registered_;  // dropped before the rest goes
};

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_CENTRE_HPP
