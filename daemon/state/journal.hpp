// The daemon's memory across restarts and crashes: each counted failure, each ban and lift the
// decider made and whether the firewall has confirmed it, each record an admin forgot, and how
// far each source has been read, appended to one journal file in state_dir in the order they
// happened, before the effect they record. At start the journal is replayed with the decider's
// rules, which gives back the failure windows still open (each starting at its own first
// failure), the bans in force with their own expiries, the changes the firewall never confirmed
// (applied again then), and the position of every source; then it is rewritten in its short
// form. Every append is one write of whole lines ending in a commit line, so a crash leaves the
// last group either whole or ignored; a counted failure, the ban it led to and its line's
// position go in one group, so a line is never counted twice nor missed.
//
// One thread appends (the daemon's reading loop) while others may forget; a mutex serialises
// appends. Nothing here calls the engine.
#ifndef THORNWALL_DAEMON_STATE_JOURNAL_HPP
#define THORNWALL_DAEMON_STATE_JOURNAL_HPP

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decider.hpp"

namespace quorvan::state {

// How long a counted connection is remembered: past it, the connection is over (sshd's login
// grace time has ended it), so forgetting it changes no count.
inline constexpr std::time_t connection_age = 600;

// A ban as the journal keeps it.
struct kept_ban {
  ban_term term;
  bool applied = false;  // the firewall confirmed it
  std::string origin;    // the host of the fleet that made it; "" for this host
};

// What a replay gives back.
struct recovered {
  std::map<std::string, _fail> records;         // failure windows still open at replay time, by
                                                // "KEY" or "KEY WATCH" (the watch escaped)
  std::map<std::string, kept_ban> bans;         // bans in force, due ones included (to be lifted)
  std::vector<std::string> lifts_not_applied;   // lifted, the firewall never confirmed it
  std::vector<std::string> bans_not_made;       // reached the limit, but no ban followed (a crash
                                                // in an older version, which wrote them apart)
  std::map<std::string, std::string> positions; // source name -> its last position
  // Connections that counted a try within connection_age of the replay, as the recogniser names
  // them, each with the time of its last try.
  std::vector<std::pair<std::string, std::time_t>> connections;
  std::map<std::string, std::vector<std::time_t>> offences;  // ban starts within the memory
};

class journal {
 public:
  // Replays dir/failures.journal (none: a first start), rewrites it short, and opens it for
  // appending; it is rewritten short again whenever it grows past compact_above bytes. Null with
  // the cause in error when the directory or file cannot be used.
  static std::unique_ptr<journal> open(const std::string& dir, const policy& rules,
                                       std::time_t now, recovered& out, std::string& error,
                                       std::uint64_t compact_above = 16u << 20);
  ~journal();
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Each returns false with the cause in error() when the append failed.
  // A failure of address counted at when, read from source, which then stands at position; ban:
  // the ban it led to, in the same group; connection: the connection it counted for, if named.
  bool failure(const std::string& address, std::time_t when, const std::string& source,
               const std::string& position, const decision* ban = nullptr,
               const std::string& connection = {}, const std::string& watch = {});
  // A ban or lift the decider made without a failure (an admin's, a sweep's, another host's:
  // origin names that host).
  bool decided(const decision& d, const std::string& origin = {});
  // The firewall confirmed d (a ban in force, a lift gone).
  bool applied(const decision& d);
  // The address's record was dropped (an admin's forget, a good login).
  bool forgot(const std::string& address);
  // source now stands at position (lines that counted nothing).
  bool moved(const std::string& source, const std::string& position);

  // While on, a failure that led to no ban is held and written with the next append or flush(),
  // in one write with the groups held before it, so that a backlog's many failures cost a write
  // per batch of lines rather than one each. Each group stays whole, and a failure travels with
  // its line's position, so a crash before the write loses the failures and the position
  // together: the lines are read again and counted once. Every other append writes what is
  // held first, so nothing recorded after a held failure reaches the file before it.
  void hold_failures(bool on);
  // Writes what is held; false with the cause in error() when that failed.
  bool flush();

  std::string error() const;
  const std::string& path() const { return file; }

 private:
  journal(std::string file, int fd, const policy& rules, std::uint64_t compact_above);
  bool append(const std::string& group);  // one write of lines ending in the commit line
  bool write_held();                      // caller holds mtx
  bool compact_if_grown();                // caller holds mtx

  const std::string file;
  const policy rules;
  mutable std::mutex mtx;     // guards everything below
  int fd;
  std::uint64_t size;         // bytes in the file
  const std::uint64_t compact_above;
  std::uint64_t compact_at;   // the size at which the file is rewritten short next: its size
                              // after the last rewrite plus compact_above, so the cost of
                              // rewrites stays in proportion to what is appended
  std::string last_error;
  bool holding = false;       // failures without a ban wait in held
  std::string held;           // whole groups not written yet, in order
};

// Replays the journal text: the groups that end in a commit line, in order, with rules, at now.
// Lines it does not understand are skipped. Exposed for tests and the rewrite.
recovered replay(const std::string& text, const policy& rules, std::time_t now);

// The short form of what a replay gave: the same state in as few lines as it takes.
std::string render(const recovered& state);

// A window's watch as records name it (the escaped form of a journal line); "" for none.
std::string unescape_watch(std::string_view word);

}  // namespace quorvan::state

#endif  // THORNWALL_DAEMON_STATE_JOURNAL_HPP
