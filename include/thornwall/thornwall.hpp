// thornwall: a ban engine for hosts that run ufw.
//
// The host reports each failure of a client address with fail(). An address that reaches the
// failure limit within one window gets a deny rule at the top of the firewall ("sudo ufw ...")
// and a line in the ban list file, so that bans survive restarts. A worker thread lifts each ban
// once it has lasted its time, and forgets failure records whose window has passed. Whitelisted
// addresses are never counted or banned.
//
// Addresses are byte strings compared whole; only text made of hexadecimal digits, ".", ":" and
// "/" (IPv4 and IPv6 addresses and prefixes) ever reaches a command line or the ban list.
//
// Threads: every public member may be called from any thread at once, without outside locking,
// from the moment the constructor returns until the destructor begins. No member throws.
// fail() runs a firewall command (about a third of a second) when it bans; other calls for
// failures wait while it does.
#ifndef THORNWALL_THORNWALL_HPP
#define THORNWALL_THORNWALL_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#define THORNWALL_VERSION_MAJOR 0
#define THORNWALL_VERSION_MINOR 1
#define THORNWALL_VERSION_PATCH 0
#define THORNWALL_VERSION "0.1.0"

// The library is built with hidden symbols; only what carries this is exported.
#define THORNWALL_API __attribute__((visibility("default")))

namespace quorvan {

// One ban in force.
struct _ban {
  std::string ip;          // the banned address, byte for byte
  std::time_t ban_time{};  // when the ban was recorded, seconds since the epoch
};

// The failures of one address in its current window.
struct _fail {
  std::time_t first_fail{};      // when the window's first failure was counted
  std::uint32_t fail_count = 0;  // failures counted in the window
};

// What the engine reports to its log hook, on the thread whose call caused it (a host thread's
// ban, the worker's sweep), possibly while engine locks are held: a hook must not call back into
// the engine. Each ban and lift, and each that failed, with its cause.
struct thornwall_event {
  enum class kind {
    banned,        // the rule went in and the ban was recorded
    ban_failed,    // the firewall refused (cause: its answer); the ban is recorded all the same
    lifted,        // the rule came out and the record left the list
    lift_failed,   // the firewall did not confirm the delete (cause: its answer); record gone
    list_failed,   // the ban list could not be rewritten (cause: the system's error text)
    pipe_failed,   // no command could be started (cause: the runner's message)
  };
  kind what;
  std::string address;  // empty for list_failed
  std::string cause;    // empty when there is none
};

class firewall;  // the firewall seam, inside the library (src/firewall/firewall.hpp)
class engine_counting;  // the decider as the engine counts with it (src/decider.hpp)

// How an embedder other than a plain host (the daemon, a test) wires the engine. Defaults are
// what the four-argument constructor does.
struct thornwall_seams {
  std::shared_ptr<firewall> wall;                    // null: ufw through sudo
  std::function<void(const thornwall_event&)> log;   // null: only a pipe failure is printed, on stdout
  bool write_ban_list = true;                        // false: the list is read, never written
};

class thornwall_test_access;

class THORNWALL_API thornwall {
 public:
  // ban_duration and fail_interval in minutes; fail_limit is the failure count that bans (the
  // first failure of a window never does). db is the ban list file: its bans are read back, their
  // rules assumed to be still in the firewall. Starts the worker thread; throws std::system_error
  // only when no thread can be created.
  thornwall(const std::uint32_t& ban_duration, const std::uint32_t& fail_interval,
            const std::uint32_t& fail_limit, const std::string& db);
  thornwall(const std::uint32_t& ban_duration, const std::uint32_t& fail_interval,
            const std::uint32_t& fail_limit, const std::string& db, thornwall_seams seams);

  // Stops the worker: at once it makes one last sweep (which may lift expired bans) and ends. Bans still in force stay in the firewall and in the file for the next run.
  ~thornwall();

  thornwall(const thornwall&) = delete;
  thornwall& operator=(const thornwall&) = delete;

  // Counts one failure of address; the failure that reaches the limit bans it and clears its
  // record. False when the address is whitelisted (nothing counted).
  bool fail(const std::string& address);
  // The same for a failure seen at time when (a log line's own time; a time in the future counts
  // as now), which opens a window there.
  bool fail(const std::string& address, std::time_t when);

  // Forgets the failures of address. True when it had a record.
  bool unfail(const std::string& address);

  // Whitelists one address, or each address of a list in order; duplicates are kept once.
  // There is no way to remove an entry.
  void add_white_list(const std::string& address);
  void add_white_list(const std::vector<std::string>& addresses);

  // True when address is on the whitelist (exact bytes).
  bool is_in_white_list(const std::string& address);

  // Bans address at once: runs the firewall command, then records the ban and rewrites the ban
  // list file. True when both succeeded. A whitelisted address or one that is not address text
  // gives false and changes nothing; a failed firewall command is still recorded, and lifted in
  // due course like any other ban.
  bool ban(const std::string& address);

  // Lifts every ban of address now (an address banned twice has two records): runs the delete
  // for each, removes them and rewrites the list, as the sweep does. The number of records
  // lifted; 0 when the address was not banned. Failures go to the log hook.
  std::size_t lift(const std::string& address);

  // A consistent copy of the bans in force, in the order recorded.
  std::vector<_ban> bans_in_force();

  // True when address has a ban in force (exact bytes).
  bool is_banned(const std::string& address);

  // The number of addresses with a failure record.
  std::size_t tracked();

  // Puts back a failure record kept from an earlier run (its own first_fail and count), in place
  // of any the address has. False, and nothing changes, for a whitelisted address or a count of
  // 0; a count at or above the limit is not banned here.
  bool restore_fail(const std::string& address, const _fail& record);

 private:
  friend class thornwall_test_access;  // the tests' one door to the private operations

  bool unban(std::vector<_ban>::size_type position);  // caller holds ban_mtx
  void load_db();                                    // constructor only, before the worker
  void report(thornwall_event::kind what, const std::string& address, std::string cause);
  bool update_db();                                  // caller holds ban_mtx; false: file unchanged
  bool ufw_ban(const std::string& address);          // runs "sudo ufw insert 1 deny ..."
  bool ufw_unban(const std::string& address);        // runs "sudo ufw delete deny ..."
  void work();                                       // the worker thread's loop
  void sweep();                                      // lifts due bans, drops old failure records

  // Lock order: fail_mtx before white_list_mtx or ban_mtx; white_list_mtx and ban_mtx are never
  // held together.
  std::mutex ban_mtx;         // guards bans and every write of the ban list file
  std::mutex fail_mtx;        // guards fails
  std::mutex white_list_mtx;  // guards white_list

  std::int64_t ban_duration;   // seconds; set once by the constructor
  std::uint32_t fail_interval; // seconds; set once by the constructor
  std::uint32_t fail_limit;    // set once by the constructor
  std::string db;              // set once by the constructor

  std::shared_ptr<firewall> wall;                          // set once by the constructor
  std::function<void(const thornwall_event&)> log_hook;    // set once by the constructor
  bool write_ban_list;                                     // set once by the constructor

  std::vector<_ban> bans;                 // guarded by ban_mtx; in the order recorded (file order)
  std::unordered_map<std::string, std::uint32_t> banned;  // guarded by ban_mtx; records per address
  bool db_unread = false;                 // guarded by ban_mtx; the file held bans not yet read
  std::unique_ptr<engine_counting> fails;  // guarded by fail_mtx; the failure records, by address
  std::vector<std::string> white_list;    // guarded by white_list_mtx; in the order added
  std::future<void> sweeper;              // the worker; waited for by the destructor
  std::atomic<bool> running;              // cleared by the destructor to stop the worker
  std::mutex wake_mtx;                    // pairs with wake; guards nothing else
  std::condition_variable wake;           // notified by the destructor, so the worker's wait ends
};

}  // namespace quorvan

#endif  // THORNWALL_THORNWALL_HPP
