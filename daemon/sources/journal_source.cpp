// A systemd unit's entries in the journal, through libsystemd's sd-journal.
//
// Entries are matched on _SYSTEMD_UNIT, a field journald fills in itself from the sender's
// cgroup: anyone may log with SYSLOG_IDENTIFIER=sshd (`logger -t sshd`), nobody but the unit's
// own processes gets _SYSTEMD_UNIT=ssh.service. The cursor of the last entry handed out is the
// position; a restart seeks to it and skips that entry, so nothing is read twice or lost.
//
// sshd's own unit is held to more than its cgroup. Where logged-in sessions stay in ssh.service's
// cgroup (UsePAM no, or no pam_systemd), a user's program named sshd logs with that unit and
// _COMM=sshd; only sshd's root process is believed: _UID 0 and _EXE one of sshd's programs, both
// filled in by journald from the sender's credentials (what a real journald recorded for
// OpenSSH 9.2's failure lines). A socket-activated sshd runs as instances of the template,
// ssh@N-ADDR:PORT-ADDR:PORT.service; sd-journal has no wildcard match, but systemd puts every
// instance of ssh@ into the slice system-ssh.slice, and journald records that slice in
// _SYSTEMD_SLICE, so one indexed match on the slice finds them all and the unit's name is then
// checked entry by entry. sshd's entries are one message each (it escapes line feeds in what it
// sends to syslog), so a MESSAGE holding a line feed is handed out whole rather than as lines
// that could pass for messages of their own. What sshd writes to its standard error (sshd -e)
// is another matter: it writes a user name's "\n" and "\r" raw there, and journald makes an
// entry of each piece (_TRANSPORT=stdout, with sshd's own trusted fields), so those entries are
// not read at all, with a note saying why.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <systemd/sd-journal.h>

#include "sources/sources.hpp"

namespace quorvan::sources {

namespace {

constexpr std::chrono::milliseconds retry_interval{5000};
// Entries per pump before other sources get their turn: a backlog after a restart can be large.
constexpr int batch_entries = 20000;

std::string cause(const std::string& what, int negative_errno) {
  return what + ": " + std::strerror(-negative_errno);
}

// The value of field in the current entry, without its "NAME="; empty when it has none.
std::string_view field(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return {};
  std::string_view text(static_cast<const char*>(data), length);
  std::size_t skip = std::strlen(name) + 1;
  return text.size() >= skip ? text.substr(skip) : std::string_view();
}

// The programs of sshd's root process, as journald records them in _EXE (/proc/PID/exe):
// sshd itself, and from OpenSSH 9.8 on the per-connection sshd-session, where distributions put it.
constexpr std::string_view sshd_programs[] = {
    "/usr/sbin/sshd",
    "/usr/bin/sshd",
    "/sbin/sshd",
    "/usr/lib/openssh/sshd-session",
    "/usr/libexec/openssh/sshd-session",
    "/usr/libexec/sshd-session",
    "/usr/lib/ssh/sshd-session",
};

// "ssh.service" -> "ssh"; empty for a name that is not a plain service.
std::string_view service_stem(std::string_view unit) {
  constexpr std::string_view suffix = ".service";
  if (unit.size() <= suffix.size() || !unit.ends_with(suffix)) return {};
  return unit.substr(0, unit.size() - suffix.size());
}

class journal_source final : public source {
 public:
  journal_source(std::string unit, std::optional<std::string> directory, problem_log log)
      : source(std::move(log)),
        unit_(std::move(unit)),
        directory_(std::move(directory)),
        name_("journal " + unit_ + (directory_ ? " in " + *directory_ : "")),
        sshd_(is_sshd_unit(unit_)) {
    if (sshd_) {
      instance_prefix_ = std::string(service_stem(unit_)) + "@";
      instance_slice_ = "system-" + std::string(service_stem(unit_)) + ".slice";
    }
  }

  ~journal_source() override { close(); }

  const std::string& name() const override { return name_; }
  int wait_fd() const override { return fd_; }

  std::chrono::milliseconds retry_after() const override {
    if (batch_left_) return std::chrono::milliseconds(0);
    if (journal_ == nullptr || !problem().empty()) return retry_interval;
    // Where inotify cannot see the files (some network file systems), sd-journal asks to be
    // woken by time.
    std::uint64_t deadline = 0;
    if (sd_journal_get_timeout(journal_, &deadline) < 0 || deadline == UINT64_MAX) {
      return std::chrono::milliseconds::max();
    }
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                             static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline <= now_usec) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds((deadline - now_usec + 999) / 1000);
  }

  void resume(const std::string& position) override {
    close();
    cursor_ = position;
    placed_ = false;
  }

  std::string position() const override { return cursor_; }

  void pump(const sink& out) override {
    // However this pump ends, the first start is behind us from here on.
    struct first_pump_done {
      bool& began;
      ~first_pump_done() { began = true; }
    } done{began_};
    batch_left_ = false;
    if (journal_ == nullptr && !open()) return;
    int changed = sd_journal_process(journal_);
    if (changed < 0) {
      fail(cause("cannot follow the journal", changed));
      return;
    }
    if (!placed_) {
      place();
    } else if (changed == SD_JOURNAL_INVALIDATE && !cursor_.empty()) {
      // Files were added or removed (a rotation, a vacuum): find our place again by the cursor.
      seek_after_cursor(false);
    }
    if (journal_ == nullptr) return;
    for (int entries = 0;; ++entries) {
      if (entries == batch_entries) {
        batch_left_ = true;
        break;
      }
      int r = 1;
      if (on_unread_entry_) {
        on_unread_entry_ = false;
      } else {
        r = sd_journal_next(journal_);
      }
      if (r < 0) {
        fail(cause("cannot read the journal", r));
        return;
      }
      if (r == 0) break;
      hand_out(out);
    }
    check_files();
  }

 private:
  bool open() {
    sd_journal* journal = nullptr;
    int r = directory_ ? sd_journal_open_directory(&journal, directory_->c_str(), 0)
                       : sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
    if (r < 0) {
      set_problem(cause("cannot open the journal", r));
      return false;
    }
    journal_ = journal;
    std::string match = "_SYSTEMD_UNIT=" + unit_;
    r = sd_journal_add_match(journal_, match.data(), match.size());
    if (r >= 0 && sshd_) {
      r = sd_journal_add_disjunction(journal_);
      if (r >= 0) {
        match = "_SYSTEMD_SLICE=" + instance_slice_;
        r = sd_journal_add_match(journal_, match.data(), match.size());
      }
    }
    if (r < 0) {
      fail(cause("cannot match " + match, r));
      return false;
    }
    // Asked for right after opening, so that files added from here on are seen.
    fd_ = sd_journal_get_fd(journal_);
    if (fd_ < 0) {
      fail(cause("cannot watch the journal", fd_));
      return false;
    }
    // Fields larger than a line may be are not decompressed beyond it.
    sd_journal_set_data_threshold(journal_, max_line_bytes);
    return check_files();
  }

  // A journal without a single file that can be read is a problem worth showing: the user lacks
  // the group (systemd-journal, adm), or the directory is wrong or not there yet. It is closed,
  // so that the retry opens it afresh and sees a directory that has come since. False then.
  bool check_files() {
    std::uint64_t bytes = 0;
    if (sd_journal_get_usage(journal_, &bytes) >= 0 && bytes == 0) {
      fail(directory_ ? "no journal files in " + *directory_
                      : std::string("no journal files found that can be read (does journald "
                                    "run? is the user in group systemd-journal or adm?)"));
      return false;
    }
    set_problem("");
    return true;
  }

  void place() {
    placed_ = true;
    if (!cursor_.empty() && seek_after_cursor(true)) return;
    if (began_) {
      // Opened only after the first start (it was missing or empty then): all of it is new.
      int r = sd_journal_seek_head(journal_);
      if (r < 0) fail(cause("cannot seek in the journal", r));
      return;
    }
    // First start: entries from before it are history, not attempts to count now. The last of
    // them becomes the position, so that reopening after a failure does not read them after all.
    int r = sd_journal_seek_tail(journal_);
    if (r >= 0) r = sd_journal_previous(journal_);
    if (r < 0) {
      fail(cause("cannot seek in the journal", r));
    } else if (r > 0) {
      take_cursor();
    }
  }

  void take_cursor() {
    char* cursor = nullptr;
    if (sd_journal_get_cursor(journal_, &cursor) >= 0 && cursor != nullptr) {
      cursor_ = cursor;
      std::free(cursor);
    }
  }

  // Stands on the entry of cursor_, so that the next sd_journal_next() gives the one after it;
  // when that entry is gone, on the first entry after it, to be handed out first. False when the
  // cursor cannot be used at all.
  bool seek_after_cursor(bool first) {
    int r = sd_journal_seek_cursor(journal_, cursor_.c_str());
    if (r < 0) {
      if (first) note(cause("cannot use the kept cursor; starting at the end", r));
      return false;
    }
    r = sd_journal_next(journal_);
    if (r < 0) {
      fail(cause("cannot read the journal", r));
      return true;
    }
    on_unread_entry_ = r > 0 && sd_journal_test_cursor(journal_, cursor_.c_str()) <= 0;
    return true;
  }

  // For sshd's unit: the entry is from sshd's own root process in the unit or one of its
  // socket-activated instances (the slice may hold other units' entries too).
  bool from_sshd() {
    std::string_view unit = field(journal_, "_SYSTEMD_UNIT");
    if (unit != unit_ && !(unit.starts_with(instance_prefix_) && unit.ends_with(".service"))) {
      return false;
    }
    if (field(journal_, "_UID") != "0") return false;
    std::string_view exe = field(journal_, "_EXE");
    if (std::find(std::begin(sshd_programs), std::end(sshd_programs), exe) ==
        std::end(sshd_programs)) {
      return false;
    }
    std::string_view transport = field(journal_, "_TRANSPORT");
    if (transport == "syslog" || transport == "journal") return true;
    if (transport == "stdout" && !told_stderr_) {
      told_stderr_ = true;
      note("not reading what sshd writes to its standard error (sshd -e): a client's user name "
           "can start lines of its own there; run sshd without -e, so that it logs to syslog");
    }
    return false;
  }

  void hand_out(const sink& out) {
    take_cursor();
    if (sshd_ && !from_sshd()) return;
    std::string_view message = field(journal_, "MESSAGE");
    if (message.empty()) return;
    // Copied: the next sd_journal_get_data() may move the mapping the message lies in.
    message_.assign(message);
    std::string comm(field(journal_, "_COMM"));
    std::optional<std::time_t> time;
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(journal_, &usec) >= 0) {
      time = static_cast<std::time_t>(usec / 1000000);
    }
    if (sshd_) {
      std::string_view text = std::string_view(message_).substr(0, max_line_bytes);
      count_line();
      out(line{text, time, comm});
      return;
    }
    // A message of several lines is handed out line by line, each with the entry's time.
    std::string_view rest = message_;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view text = rest.substr(0, end);
      if (text.size() > max_line_bytes) text = text.substr(0, max_line_bytes);
      count_line();
      out(line{text, time, comm});
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  // Gives up the open journal; the next pump after retry_after() opens it again and carries on
  // from the cursor.
  void fail(std::string problem) {
    set_problem(std::move(problem));
    close();
  }

  void close() {
    if (journal_ != nullptr) sd_journal_close(journal_);
    journal_ = nullptr;
    fd_ = -1;
    placed_ = false;
    on_unread_entry_ = false;
  }

  const std::string unit_;
  const std::optional<std::string> directory_;
  const std::string name_;
  const bool sshd_;               // sshd's own unit: its instances too, its root process only
  std::string instance_prefix_;   // "ssh@" for ssh.service
  std::string instance_slice_;    // "system-ssh.slice" for ssh.service

  sd_journal* journal_ = nullptr;  // null while closed (not opened yet, or failed)
  int fd_ = -1;                    // sd-journal's own descriptor; closed with journal_
  std::string cursor_;             // the last entry handed out, or the kept one before that
  bool placed_ = false;            // the reader stands where cursor_ (or the tail) says
  bool on_unread_entry_ = false;   // the reader stands on an entry not handed out yet
  bool batch_left_ = false;        // the last pump stopped at its batch size
  bool began_ = false;             // a pump has run: a journal opened from now on is new
  bool told_stderr_ = false;       // the note on sshd -e has been logged
  std::string message_;            // the current entry's message, while it is handed out
};

}  // namespace

bool is_sshd_unit(std::string_view unit) { return unit == "ssh.service" || unit == "sshd.service"; }

std::string journal_watch_description(std::string_view unit) {
  std::string text = "journal " + std::string(unit);
  if (is_sshd_unit(unit)) {
    text += " (and its socket-activated instances " + std::string(service_stem(unit)) +
            "@*.service)";
  }
  return text;
}

std::unique_ptr<source> follow_journal(std::string unit, std::optional<std::string> directory,
                                       problem_log log) {
  return std::make_unique<journal_source>(std::move(unit), std::move(directory), std::move(log));
}

}  // namespace quorvan::sources
