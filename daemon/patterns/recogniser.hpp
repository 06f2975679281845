// What a service's patterns make of one message, and the interface that both kinds of service
// implement: the built-in ones, hand-written for speed and for the structure of their lines, and
// those an admin names in the configuration, with regular expressions.
// Threads: a recogniser belongs to one source (it remembers that source's connections, so that
// one attempt counts once) and is used by that source's one thread. Make one per source.
#ifndef THORNWALL_DAEMON_PATTERNS_RECOGNISER_HPP
#define THORNWALL_DAEMON_PATTERNS_RECOGNISER_HPP

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/address.hpp"
#include "patterns/connection.hpp"
#include "patterns/stamp.hpp"

namespace quorvan::patterns {

enum class outcome : std::uint8_t {
  not_service,  // another program's line
  benign,       // the service's own line of normal work (a login, a session), or no pattern's
  duplicate,    // a line of a failed attempt that by design counts nothing: the attempt is
                // counted by another line of it (an invalid user's "Invalid user", PAM's line)
  counted,      // one failed attempt of address
  unmatched,    // the service's line that looks like a failure or an attack (an address and a
                // word such as "failed", "invalid", "error") but that no pattern reads
};

struct match {
  outcome what = outcome::not_service;
  std::string address;                // canonical text; set only when counted
  address::ip client;                 // the same address parsed, so no reader parses it again
  std::optional<std::uint16_t> port;  // the client's port, where the line says it
  // The stable id of the pattern that read the line ("sshd-failed-password"), for per-pattern
  // counts; empty for not_service and unmatched. Valid as long as the recogniser.
  std::string_view pattern;
  // Counted by a try: the connection the recogniser now remembers, so that its closing line
  // counts nothing. The daemon writes its key_of() with the failure, in the same append, and
  // gives it back with remember() after a restart. Empty for every other line.
  std::optional<connection> remembered;
  // The failed attempts the line reports; more than one only where the server sums them up in
  // one line (Dovecot's "auth failed, 3 attempts"). Meaningful when counted.
  std::uint32_t attempts = 1;
  // The line's own time where the service writes it in a frame of its own that frame() does not
  // read (nginx's "2026/12/25 07:42:05", Apache's "[Fri Dec 25 07:42:05.425707 2026]"); month 0
  // otherwise. The source's line_clock turns it into an instant.
  stamp written;
};

// A line read as far as it can be without the recogniser's memory of connections: by
// recogniser::read_apart(), on any thread, and finished by settle() on the owner's, in line order.
struct reading {
  match m;  // the outcome, final unless waits says otherwise
  // What the memory must still be asked, and of which connection: none (m is final), an attempt
  // (it counts and is remembered), a closing (it counts unless its connection counted before).
  enum class wait : std::uint8_t { none, attempt, closing } waits = wait::none;
  connection c;
};

class recogniser {
 public:
  virtual ~recogniser() = default;

  // The service's name, as the configuration names it ("sshd").
  virtual const std::string& service() const = 0;

  // Reads one message. program is the writing program as the line or the journal says it
  // ("sshd"); empty when not known (sshd -E's bare lines), which is taken as the service's own.
  // message is the line without its frame, or the journal's MESSAGE field. Never throws but
  // std::bad_alloc; allocates nothing but a counted line's address text (and the connection
  // memory's table, when it grows).
  virtual match classify(std::string_view program, std::string_view message) = 0;
  // The same for a line whose log time is time, the one its failure is counted at: a service
  // that remembers connections ages them by it (classify() alone, by the last time it was
  // given). A reader that knows its lines' times (the daemon, the scan) uses this one.
  virtual match classify_at(std::string_view program, std::string_view message, std::time_t) {
    return classify(program, message);
  }

  // Whether read_apart() and settle() read lines: then classify_at(p, m, t) is exactly
  // settle(read_apart(p, m), t), and the part before settle() may run on other threads.
  virtual bool reads_apart() const { return false; }
  // The part of classify() that needs no state; safe to call from any number of threads at once
  // while the owner calls settle(). Only where reads_apart(). It leaves the match's address,
  // client, remembered connection and written time for settle() to set.
  virtual reading read_apart(std::string_view /*program*/, std::string_view /*message*/) const {
    return {};
  }
  // Finishes a reading in line order, with the line's log time, as classify_at() would.
  virtual match settle(reading r, std::time_t) { return std::move(r.m); }
  // settle()'s outcome alone, for a reader that takes the client from the reading's connection
  // and needs no address text (the scan): the memory changes as settle() changes it.
  virtual outcome settle_outcome(reading r, std::time_t t) { return settle(std::move(r), t).what; }
  // Asks the memory for what settle(r) will look at, a few lines ahead of it, so that the cache
  // miss overlaps other work. Changes nothing.
  virtual void prefetch(const reading&) const {}

  // The connections it remembers as having counted a try, oldest first, for the recogniser
  // that replaces it at a reload; empty for a service that keeps none.
  virtual std::vector<counted_connection> connections() const { return {}; }
  // Takes back a connection that counted a try at time: one its predecessor remembered, or one
  // the state journal kept across a restart. Takes them oldest first; a service that keeps no
  // connections ignores them.
  virtual void remember(const connection&, std::time_t) {}
};

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_RECOGNISER_HPP
