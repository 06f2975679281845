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
#include <cstdint>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <string>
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

class thornwall_test_access;

class THORNWALL_API thornwall {
 public:
  // ban_duration and fail_interval in minutes; fail_limit is the failure count that bans (the
  // first failure of a window never does). db is the ban list file: its bans are read back, their
  // rules assumed to be still in the firewall. Starts the worker thread; throws std::system_error
  // only when no thread can be created.
  thornwall(const std::uint32_t& ban_duration, const std::uint32_t& fail_interval,
            const std::uint32_t& fail_limit, const std::string& db);

  // Stops the worker: within about a second it makes one last sweep (which may lift expired bans)
  // and ends. Bans still in force stay in the firewall and in the file for the next run.
  ~thornwall();

  thornwall(const thornwall&) = delete;
  thornwall& operator=(const thornwall&) = delete;

  // Counts one failure of address; the failure that reaches the limit bans it and clears its
  // record. False when the address is whitelisted (nothing counted).
  bool fail(const std::string& address);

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

 private:
  friend class thornwall_test_access;  // the tests' one door to the private operations

  bool unban(std::vector<_ban>::size_type position);  // caller holds ban_mtx
  void load_db();                                    // constructor only, before the worker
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

  std::vector<_ban> bans;                 // guarded by ban_mtx; in the order recorded (file order)
  bool db_unread = false;                 // guarded by ban_mtx; the file held bans not yet read
  std::map<std::string, _fail> fails;     // guarded by fail_mtx
  std::vector<std::string> white_list;    // guarded by white_list_mtx; in the order added
  std::future<void> sweeper;              // the worker; waited for by the destructor
  std::atomic<bool> running;              // cleared by the destructor to stop the worker
};

}  // namespace quorvan

#endif  // THORNWALL_THORNWALL_HPP
