// The whitelist as the daemon consults it: the configuration's addresses and prefixes, the
// entries of its files, and the addresses its names resolve to now, merged into one prefix set.
// A thread of its own asks the names again when their TTL runs out (refresh_after() in
// entries.hpp), keeps a name's last good answer when a lookup fails, re-reads a file when inotify
// says it changed, and then swaps a newly built set in whole; nothing that reads lines or bans
// ever waits for it.
//
// Threads: make() and start() on the daemon's loop; now(), generation(), whitelisted() and
// rows() from any thread. A reader holds the set now() gives for a batch of lines and asks for
// it again only when generation() has moved: one relaxed load a pump, and a lookup costs what
// prefix_set::contains() costs. changed() runs on the list's thread after each swap. set_mtx_
// guards the set in force; the rest is the thread's alone, but for the rows status reads under
// rows_mtx_.
#ifndef THORNWALL_DAEMON_ALLOW_ALLOWLIST_HPP
#define THORNWALL_DAEMON_ALLOW_ALLOWLIST_HPP

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address/prefix_set.hpp"
#include "allow/options.hpp"
#include "allow/resolver.hpp"
#include "result.hpp"
#include "thread_annotations.hpp"

namespace quorvan::allow {

// A name or a file of the whitelist as status shows it.
struct row {
  bool is_file = false;
  std::string source;                  // the name, or the file's path
  std::vector<std::string> addresses;  // a name's addresses now, canonical
  std::size_t entries = 0;             // a file's entries kept (addresses, prefixes and names)
  std::size_t bad_lines = 0;           // a file's lines left out
  std::int64_t next_lookup = 0;        // a name's next lookup, seconds since the epoch
  std::string problem;                 // its last failure; "" when its last read or lookup worked
};

class allowlist {
 public:
  using clock = std::chrono::steady_clock;
  using logger = std::function<void(const std::string&)>;

  // The fixed entries and each file as it reads now (a file that cannot be read is logged and
  // waited for); names are not asked yet. Fails when the resolver or inotify cannot be had.
  static result<std::unique_ptr<allowlist>> make(const options& o, logger log);
  ~allowlist();  // stops the thread
  allowlist(const allowlist&) = delete;
  allowlist& operator=(const allowlist&) = delete;

  // Starts the thread that keeps the list current (none when the list is fixed); changed, when
  // given, is called on it after each swap (the centre lifts what the list now covers).
  void start(std::function<void()> changed);
  // Ends the thread: no changed() after it. The set stays for whoever still reads it.
  void stop();
  // Asks every name once on the caller's thread, waiting at most timeout for the answers:
  // for a run that reads once and keeps no thread (the scan).
  void settle(std::chrono::milliseconds timeout);

  // The set in force. A lock held for the copy of a pointer.
  std::shared_ptr<const address::prefix_set> now() const EXCLUDES(set_mtx_);
  // What the set holds beyond the configuration's own addresses and prefixes: its files'
  // entries and its names' addresses, as of the last swap.
  std::vector<address::prefix> learned() const EXCLUDES(set_mtx_);
  // Moves on at each swap.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Whether any address of key (an address or prefix in canonical text) is whitelisted.
  bool whitelisted(const std::string& key) const;
  std::vector<row> rows() const EXCLUDES(rows_mtx_);

 private:
  struct name_state;
  struct file_state;
  friend class allowlist_test_access;
  allowlist(const options& o, logger log);

  void read_file_entries(file_state& f);         // logs what changed
  void sync_names();                             // the names of the config and the files
  void ask_due(clock::time_point now);
  void took(name_state& n, const answer& a);     // logs what changed
  void took(const std::string& name, const answer& a);  // the same, by name (a test's door)
  void rebuild();                                // swaps the new set in, calls changed_
  void publish_rows() EXCLUDES(rows_mtx_);
  int wait_ms(clock::time_point now) const;
  void run();                                    // the thread
  void step(int timeout_ms);                     // one wait and what came of it

  const options opts_;
  const logger log_;
  const std::chrono::seconds shortest_;          // refresh_after()'s floor, or a test's
  std::unique_ptr<resolver> resolver_;           // the thread's; null without names
  std::vector<std::unique_ptr<name_state>> names_;  // the thread's
  std::vector<std::unique_ptr<file_state>> files_;  // the thread's
  std::unique_ptr<class file_watch> watch_;      // the thread's; null without files
  std::function<void()> changed_;                // set before the thread starts
  int stop_fd_ = -1;                             // an eventfd: the thread ends when it is written
  std::thread thread_;

  mutable mutex set_mtx_;                        // guards set_
  std::shared_ptr<const address::prefix_set> set_ GUARDED_BY(set_mtx_);
  std::vector<address::prefix> learned_ GUARDED_BY(set_mtx_);
  std::atomic<std::uint64_t> generation_{0};     // written under set_mtx_
  mutable mutex rows_mtx_;                       // guards rows_
  std::vector<row> rows_ GUARDED_BY(rows_mtx_);
};

}  // namespace quorvan::allow

#endif  // THORNWALL_DAEMON_ALLOW_ALLOWLIST_HPP
