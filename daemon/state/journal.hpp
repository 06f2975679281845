// The daemon's memory across restarts and crashes: each counted failure, each ban and lift the
// decider made and whether the firewall has confirmed it, each record an admin forgot, and how
// far each source has been read, appended to one journal file in state_dir in the order they
// happened, before the effect they record. At start the journal is replayed through a decider,
// as the daemon drove its own (failures counted, bans put in force with their recorded terms,
// lifts), which gives back the failure windows still open (each starting at its own first
// failure), the bans in force with their own expiries, the changes the firewall never confirmed
// (applied again then), and the position of every source; then it is rewritten in its short
// form. Every append is one write of whole lines ending in a commit line, so a crash leaves the
// last group either whole or ignored; a counted failure, the ban it led to and its line's
// position go in one group, so a line is never counted twice nor missed.
//
// Each line carries a checksum of its own (CRC-32, after a tab), and a file this version writes
// begins with a line that says so. A line whose checksum is wrong or missing is damage: it is
// skipped and reported, never restored, and the lines around it are read as usual. A file an
// older version wrote has no checksums; its lines are read as before, but for one that holds a
// control character or a key that is no address or prefix. The replay restores what the last
// record left and sweeps nothing past it: the lines read next (a backlog written while the
// daemon was stopped) and the daemon's own sweeps take it on from there, in order.
//
// While the daemon runs, a journal that has grown is written short again from what the daemon
// holds (the decider's windows, bans and offences, the connections its readers remember) and
// from what only the journal knows (which changes the firewall confirmed, the host that made a
// shared ban, positions), never by reading back what it appended: a backlog's million failures
// are counted once, not once more per rewrite.
//
// One thread appends (the daemon's reading loop) while others may forget; a mutex serialises
// appends. Nothing here calls the engine.
#ifndef THORNWALL_DAEMON_STATE_JOURNAL_HPP
#define THORNWALL_DAEMON_STATE_JOURNAL_HPP

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "decider.hpp"
#include "result.hpp"
#include "thread_annotations.hpp"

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
  std::map<std::string, std::vector<std::time_t>> offences;  // ban starts, each key's in order
  // The damaged lines skipped, for the log: the first damaged_shown of them, each as "line N
  // (why): the line", and how many there were in all.
  static constexpr std::size_t damaged_shown = 20;
  std::vector<std::string> damaged;
  std::size_t damaged_lines = 0;
};

class journal {
 public:
  // Replays dir/failures.journal (none: a first start) into counting, which then holds the
  // windows, bans and offences it left; out gets what only the journal knows (out.records and
  // out.offences stay empty: counting has them). Then rewrites the file short from counting (a
  // journal with damaged lines is first kept whole as failures.journal.damaged, for the admin),
  // and opens it for appending; compact_if_grown() rewrites it short again once it has grown by
  // compact_above bytes. counting must be new, and hold bans (policy::hold_bans). Fails, with the
  // cause, when the directory or file cannot be used.
  static result<std::unique_ptr<journal>> open(const std::string& dir, decider& counting,
                                               std::time_t now, recovered& out,
                                               std::uint64_t compact_above = 16u << 20);
  // The same into a decider of its own under rules, whose state out's maps then describe.
  static result<std::unique_ptr<journal>> open(const std::string& dir, const policy& rules,
                                               std::time_t now, recovered& out,
                                               std::uint64_t compact_above = 16u << 20);
  ~journal();
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Each fails, with the cause, when the append failed.
  // A failure of address counted at when, read from source, which then stands at position; ban:
  // the ban it led to, in the same group; connection: the connection it counted for, if named.
  // A ban's group is written at once, unless hold_ban while failures are held: then it is held
  // with them, to be written by a flush() before the ban reaches the firewall.
  status failure(const std::string& address, std::time_t when, const std::string& source,
               std::string_view position, const decision* ban = nullptr,
               const std::string& connection = {}, const std::string& watch = {},
               bool hold_ban = false);
  // What failure() holds of a failure that led to no ban, made ahead on any thread: appended to
  // out, nothing when address cannot be written. watch as escape_watch() gives it.
  static void failure_lines(std::string& out, std::string_view address, std::time_t when,
                            std::string_view escaped_watch, std::string_view connection);
  static std::string escape_watch(std::string_view watch);
  // Failures whose lines failure_lines() made, none of which led to a ban, from source, which
  // then stands at position: held as failure() holds them (written at once when nothing is).
  status failures(std::string_view lines, const std::string& source, std::string_view position);
  // A ban or lift the decider made without a failure (an admin's, a sweep's, another host's:
  // origin names that host).
  status decided(const decision& d, const std::string& origin = {});
  // The firewall confirmed d (a ban in force, a lift gone). While failures are held, so is
  // this: a confirmation that a crash loses only has the next start apply d again.
  status applied(const decision& d);
  // The address's record was dropped (an admin's forget, a good login).
  status forgot(const std::string& address);
  // source now stands at position (lines that counted nothing).
  status moved(const std::string& source, const std::string& position);

  // While on, a failure that led to no ban is held and written with the next append or flush(),
  // so that a backlog's many failures cost a write per batch of lines rather than one each. The
  // failures held of one source make one group that ends with where the source stands after
  // the last of them, so a crash before or during the write loses the failures and the position
  // together: the lines are read again and counted once. Every other append but a
  // confirmation (see applied()) writes what is held first, so nothing recorded after a held
  // failure reaches the file before it.
  void hold_failures(bool on);
  // Writes what is held; fails, with the cause, when that failed.
  status flush();

  // The connections that counted a try, by the key a C line gives them, with their last try's
  // log time: what the readers remember now.
  using connections_now = std::function<std::vector<std::pair<std::string, std::time_t>>()>;
  // Once the file has grown by compact_above since it was last written short, writes what is
  // held and replaces the file with the short form of counting's windows, bans and offences,
  // connections() and what this journal keeps of its own. counting must hold exactly what was
  // appended (its owner appends each failure it counts and each ban and lift it makes, under
  // the same lock). Fails, with the cause, when the
  // rewrite failed; the file is then appended to as before.
  status compact_if_grown(const decider& counting, const connections_now& connections);

  const std::string& path() const { return file; }

 private:
  journal(std::string file, int fd, const policy& rules, std::uint64_t compact_above);
  // The rest take mtx's hold from their caller.
  // Replaces the file with the short form of counting and what this journal keeps, at now.
  status rewrite(const decider& counting, const connections_now& connections, std::time_t now)
      REQUIRES(mtx);
  status append(const std::string& group) REQUIRES(mtx);  // one write: what is held, then group
  status write_held() REQUIRES(mtx);
  void close_held_group() REQUIRES(mtx);                // ends the held failures' group with its position
  void hold_for(const std::string& source) REQUIRES(mtx);  // the held group is source's: another's is ended
  const std::string& escaped_watch(const std::string& watch) REQUIRES(mtx);  // as an F line writes it
  const std::string& escaped_source(const std::string& source) REQUIRES(mtx);  // as a P line writes it
  // What each record changes of what the journal keeps for the rewrite.
  void kept_ban_made(const std::string& key, const std::string& origin) REQUIRES(mtx);
  void keep_held_bans() REQUIRES(mtx);  // the notes of the bans in held_bans, made
  void kept_lift(const std::string& key) REQUIRES(mtx);
  void kept_applied(const decision& d) REQUIRES(mtx);

  const std::string file;
  const policy rules;
  mutable mutex mtx;
  int fd GUARDED_BY(mtx);
  std::uint64_t size GUARDED_BY(mtx);  // bytes in the file
  const std::uint64_t compact_above;
  std::uint64_t compact_at GUARDED_BY(mtx);  // the size at which the file is rewritten short next: its size
                              // after the last rewrite plus compact_above, so the cost of
                              // rewrites stays in proportion to what is appended
  bool holding GUARDED_BY(mtx) = false;       // failures without a ban wait in held
  std::string held GUARDED_BY(mtx);           // whole groups not written yet, in order, then the held
                              // failures' group while it is open (held_source set)
  std::string held_source GUARDED_BY(mtx);    // the source of the open group's failures; "" when none is open
  std::string held_position GUARDED_BY(mtx);  // where held_source stands after the open group's last failure
  std::string watch_seen, watch_written GUARDED_BY(mtx);  // the last watch escaped, and how it was written
  std::string source_seen, source_written GUARDED_BY(mtx);  // the same of the last source
  std::string scratch GUARDED_BY(mtx);  // a ban's group while it is made
  std::vector<std::string> held_bans GUARDED_BY(mtx);  // the keys of bans whose groups were held, in order,
                                       // not noted yet
  // What a rewrite takes from the journal rather than the live decider (whose windows, bans'
  // terms and offences it renders): each ban's confirmation and origin, the positions, the bans
  // owed since an older version's crash. Its lifts are in lifts_pending.
  struct ban_note {
    bool applied = false;  // the firewall confirmed it
    std::string origin;    // the host of the fleet that made it; "" for this host
  };
  struct kept_records {
    std::unordered_map<std::string, ban_note> bans;
    std::map<std::string, std::string> positions;
    std::vector<std::string> bans_not_made;
  } kept GUARDED_BY(mtx);
  std::set<std::string> lifts_pending GUARDED_BY(mtx);  // lifted, not confirmed by the firewall
};

// Replays the journal text into counting (new, holding bans): the groups that end in a commit
// line, in order; now only ends the connections remembered. Lines it does not understand are
// skipped, damaged ones also reported. The result's records and offences are left empty.
recovered replay_into(const std::string& text, decider& counting, std::time_t now);
// The same into a decider of its own under rules, whose windows and offences the result's maps
// then describe: what a crash would leave, for tests and tools.
recovered replay(const std::string& text, const policy& rules, std::time_t now);

// The short form of what a replay gave: the same state in as few lines as it takes.
std::string render(const recovered& state);

// A window's watch as records name it (the escaped form of a journal line); "" for none.
std::string unescape_watch(std::string_view word);

}  // namespace quorvan::state

#endif  // THORNWALL_DAEMON_STATE_JOURNAL_HPP
