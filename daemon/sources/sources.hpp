// Where the daemon's lines come from: log files followed as `tail -F` follows them (with inotify,
// through every kind of rotation), a systemd unit's entries in the journal (sd-journal), and, for
// the replay, whole files read once, plain or gzip. A source hands out whole lines in order and
// says where it stands after the last of them, so that a restart carries on from there without
// missing a line or handing one out twice. It knows nothing of patterns or bans.
//
// Threads: a source is used by one thread at a time (the daemon's main loop); none of its members
// may be called concurrently, but for name(), which never changes. Nothing here throws except
// std::bad_alloc; a failure (a missing directory, an unreadable file, no journal) goes to the
// source's problem log with its cause and is retried on a later pump(), and never stops any
// other source.
#ifndef THORNWALL_DAEMON_SOURCES_SOURCES_HPP
#define THORNWALL_DAEMON_SOURCES_SOURCES_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quorvan::sources {

// The longest line handed out. Of a longer one (binary junk, a hostile writer) only its first
// max_line_bytes are handed out, the rest up to its line feed is skipped, so that no line can make
// a source's memory grow without bound while every line still counts as one (line numbers stay
// true). sshd's own lines are far shorter.
inline constexpr std::size_t max_line_bytes = 64 * 1024;

// How a followed file's lines end. Its watch says so; what the file holds never changes it.
enum class line_ends {
  lf,    // each "\n" ends a line: syslog files, and every writer but sshd -E
  crlf,  // only "\r\n" ends a line: sshd's own log (sshd -E), where a user name's raw "\n"s
         // stay inside its message
};

// One line. The views are valid only during the sink's call.
struct line {
  // Without its "\n"; a "\r" before it is kept. May hold NULs, and in the line_ends::crlf form the
  // raw "\n"s of a client's user name: they do not end sshd's message.
  std::string_view text;
  std::optional<std::time_t> time;  // the journal's own time of the entry; empty for files
  std::string_view program;         // the journal's _COMM (set by journald); empty for files
};

using sink = std::function<void(const line&)>;

// Takes one plain line (no "\n") naming the source and the cause: "file /var/log/auth.log: cannot
// open: Permission denied". Called on the pumping thread when a problem begins or changes, not on
// every retry.
using problem_log = std::function<void(const std::string&)>;

class source {
 public:
  virtual ~source() = default;
  source(const source&) = delete;
  source& operator=(const source&) = delete;

  // A stable key for the daemon's state and its log: "file /var/log/auth.log",
  // "journal ssh.service", "journal ssh.service in /var/log/journal".
  virtual const std::string& name() const = 0;

  // The descriptor to poll() for POLLIN; pump() when it is readable. -1 while the source has none
  // (the journal could not be opened): then only retry_after() brings the next pump().
  virtual int wait_fd() const = 0;

  // Read right after pump(): how long from now until pump() is due even without an event on
  // wait_fd() (a failure to retry, a batch left to read: then 0). milliseconds::max() when only
  // wait_fd() matters.
  virtual std::chrono::milliseconds retry_after() const = 0;

  // Hands each whole line that is ready now to out, in order, and returns when nothing more is
  // ready, or after a batch large enough that other work should get a turn (retry_after() is 0
  // then). The first call opens what the source reads; calling it without an event is harmless.
  virtual void pump(const sink& out) = 0;

  // Where the source stands after the last line handed out: one line of opaque text to give to
  // resume() after a restart. Files: "DEV INO OFFSET HASH" (HASH checks that the file at that
  // inode is still the one that was read); the journal: its cursor. "" before anything is known.
  // Never points into a partial line that is held back.
  virtual std::string position() const = 0;
  // position() appended to out: for a reader that keeps the position after every line.
  virtual void append_position(std::string& out) const { out += position(); }

  // Call before the first pump(): carry on after position, as an earlier run's position() gave it.
  // "" is a first start: begin at the end, so that old lines are not counted again (a file that
  // does not exist yet is read from its start once it appears). A position that is no longer
  // found (the file is gone, the journal was vacuumed) falls back as position() describes, with a
  // note to the problem log.
  virtual void resume(const std::string& position) = 0;

  // Lines handed out since the source was made (for status).
  std::uint64_t lines_read() const { return lines_read_; }

  // The cause of the current failure, "" while the source reads as it should (for status).
  const std::string& problem() const { return problem_; }

 protected:
  explicit source(problem_log log) : log_(std::move(log)) {}

  // Records the current failure and logs it when it is new; "" clears it.
  void set_problem(std::string cause);
  // Logs a note that is not a lasting failure (a line cut for its length).
  void note(const std::string& text) const;
  void count_line() { ++lines_read_; }

 private:
  problem_log log_;
  std::uint64_t lines_read_ = 0;
  std::string problem_;
};

// Follows the file at path (absolute or relative to the working directory), its lines ending as
// ends says.
std::unique_ptr<source> follow_file(std::string path, line_ends ends, problem_log log);

// Follows the entries of a systemd unit (matched on _SYSTEMD_UNIT, which journald sets itself
// and no client can forge) in the system journal, or in the journal files of directory. For
// sshd's own unit (is_sshd_unit) also its socket-activated instances (ssh@*.service), and only
// what sshd's root process (_UID 0, _EXE an sshd program) sent to syslog, each entry as one line.
std::unique_ptr<source> follow_journal(std::string unit, std::optional<std::string> directory,
                                       problem_log log);

// True for the unit names sshd's own service has: "ssh.service" (Debian), "sshd.service".
bool is_sshd_unit(std::string_view unit);

// True when the file name is that of a rotated copy of base (base.1, base.2.gz, base-20261224),
// as a followed file finds its copies.
bool is_rotated_copy(std::string_view name, std::string_view base);

// What a watch of the unit reads, for --check: "journal ssh.service (and its socket-activated
// instances ssh@*.service)", "journal app.service".
std::string journal_watch_description(std::string_view unit);

// Hands every line of the file at path to out, in order, the last one also without a "\n", each
// ending as line_splitter::learning() learns it (the replay's files have no watch to say); a
// gzip file (known by its magic bytes, whatever its name) is read uncompressed. Lines longer than
// max_line_bytes are cut. Fails with the cause ("cannot open x: No such file or directory",
// "cannot read x.gz: unexpected end of file") after the lines read up to the failure.
status read_whole_file(const std::string& path, const sink& out);

// The bytes under read_whole_file(): the file (a gzip file uncompressed) in blocks of up to 256
// KiB, in order, each valid during its call; for a reader that cuts lines of its own. A block may
// end in the middle of a line. Fails with the cause as above.
// room, when given, says where each block is read: room for block_bytes more, the caller's, into
// which the block is read straight (the block handed to out lies there), so that no byte is
// copied on its way to the caller's buffer.
using block_sink = std::function<void(std::string_view)>;
using block_room = std::function<char*()>;
inline constexpr std::size_t block_bytes = 256 * 1024;
status read_file_blocks(const std::string& path, const block_sink& out,
                        const block_room& room = {});

}  // namespace quorvan::sources

#endif  // THORNWALL_DAEMON_SOURCES_SOURCES_HPP
