/*
 * Asks the host about each watch and turns whatever stands in its way into a line of text. check()
 * builds the prefix that names the watch, settles whether its service is known, then hands the
 * watch to check_file() or check_journal() according to which source it names. Those append
 * through found to the caller's two vectors, so nothing is returned and one watch can add several
 * lines. Access is tested by opening, which lets the system itself answer for the user running
 * this.
 */
#include "watches/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fields/fields.hpp"

namespace quorvan::watches {
namespace {

using fields::in_quotes;

// Holds references, so lines land directly in the caller's vectors, after whatever these already
// contain.
struct found {
  std::vector<std::string>& problems;
  std::vector<std::string>& notes;
};

std::string error_text(int error) { return std::strerror(error); }

// Opens path read-only and closes it again: 0 when that worked, else the errno.
int try_open(const std::string& path, int flags) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. With O_DIRECTORY in flags, a path that is not a
  // directory fails with ENOTDIR.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// "/var/log/auth.log" gives "/var/log"; a bare "auth.log" has no parent part and gives ".",
// because an empty path cannot be opened.
std::string directory_of(const std::string& file) {
  const std::string parent = std::filesystem::path(file).parent_path().string();
  return parent.empty() ? "." : parent;
}

void check_file(const watch& w, const std::string& at, found& out) {
  const std::string dir = directory_of(w.file);
  struct stat st {};
  if (::stat(w.file.c_str(), &st) != 0) {
    const int error = errno;
    // Only ENOENT means the file may still appear. Another error, such as EACCES on a directory
    // along the path, leaves unknown whether it exists, so that is a problem and not a note.
    if (error != ENOENT) {
      out.problems.push_back(at + ": cannot reach " + w.file + ": " + error_text(error));
      return;
    }
    // It will be waited for, which takes reading its directory once that exists.
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
      if (errno != ENOENT) {
        out.problems.push_back(at + ": cannot reach " + dir + ": " + error_text(errno));
      } else {
        out.notes.push_back(at + ": " + w.file + " does not exist yet, nor does " + dir +
                            "; it will be followed when it appears");
      }
      return;
    }
    if (const int dir_error = try_open(dir, O_DIRECTORY)) {
      out.problems.push_back(at + ": cannot read the directory " + dir + " (to wait for " + w.file +
                             "): " + error_text(dir_error));
      return;
    }
    out.notes.push_back(at + ": " + w.file + " does not exist yet; it will be followed when it " +
                        "appears");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    out.problems.push_back(at + ": " + w.file + " is a directory, not a log file");
    return;
  }
  // No return here: the directory is tried as well, so both refusals show up in one run.
  if (const int error = try_open(w.file, 0)) {
    out.problems.push_back(at + ": cannot read " + w.file + ": " + error_text(error));
  }
  // Rotation is seen in the directory: a file renamed away and a new one created in its place.
  if (const int error = try_open(dir, O_DIRECTORY)) {
    out.problems.push_back(at + ": cannot read the directory " + dir + " (to follow " + w.file +
                           " through rotation): " + error_text(error));
  }
}

void check_journal(const watch& w, const std::string& at, found& out) {
  sd_journal* journal = nullptr;
  int r = 0;
  if (!w.journal_dir.empty()) {
    // sd-journal takes a directory it cannot read for an empty one; say why instead.
    if (const int error = try_open(w.journal_dir, O_DIRECTORY)) {
      out.problems.push_back(at + ": cannot read the journal directory " + w.journal_dir + ": " +
                             error_text(error));
      return;
    }
    r = ::sd_journal_open_directory(&journal, w.journal_dir.c_str(), 0);
  } else {
    // Without a directory of its own, the watch gets this machine's journal files alone, and of
    // those the system's, not the users'.
    r = ::sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
  }
  const std::string which =
      w.journal_dir.empty() ? std::string("the system journal") : "the journal in " + w.journal_dir;
  if (r < 0) {
    // sd-journal returns the error as a negative errno and does not set errno, hence -r.
    out.problems.push_back(at + ": cannot open " + which + ": " + error_text(-r));
    return;
  }
  // Files it may not open are left out without a word; none opened means nothing to read.
  std::uint64_t bytes = 0;
  // Sums the size of the files that were opened, so 0 means none was. The journal is closed before
  // the result is judged, which frees it on both outcomes.
  r = ::sd_journal_get_usage(journal, &bytes);
  ::sd_journal_close(journal);
  if (r < 0) {
    out.problems.push_back(at + ": cannot read " + which + ": " + error_text(-r));
  } else if (bytes == 0) {
    out.problems.push_back(at + ": no journal files can be read in " +
                           (w.journal_dir.empty()
                                ? std::string("the system journal (is journald keeping one, and "
                                              "may this user read it: group systemd-journal?)")
                                : w.journal_dir));
  }
}

}  // namespace

void check(const std::vector<watch>& watches, const std::vector<service>& services,
           const std::function<bool(std::string_view)>& builtin_service,
           std::vector<std::string>& problems, std::vector<std::string>& notes) {
  found out{problems, notes};
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const watch& w = watches[i];
    // A first watch with origin "PATH:12" is called "PATH:12: watch[0]"; without an origin, just
    // "watch[0]".
    const std::string at =
        (w.origin.empty() ? std::string() : w.origin + ": ") + "watch[" + std::to_string(i) + "]";
    bool configured = false;
    for (const auto& s : services) configured = configured || s.name == w.service;
    // A configured service settles it; builtin_service is asked only when no configured one has
    // the name.
    if (!configured && !builtin_service(w.service)) {
      out.problems.push_back(at + ": unknown service " + in_quotes(w.service) +
                             " (neither built in nor a [[service]])");
    }
    if (!w.file.empty()) check_file(w, at, out);
    if (!w.journal.empty()) check_journal(w, at, out);
  }
}

}  // namespace quorvan::watches
