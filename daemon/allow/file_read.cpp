/*
 * Reads a whitelist file in one go, and tells which of a set of files changed by watching the
 * directories they are in. read_file() keeps its descriptor only for the call and gives back text,
 * a missing mark or a failure. file_watch::make() ties each inotify watch to the files configured
 * in that directory, and changed() empties the event queue and turns names back into configured
 * paths.
 */
#include "allow/file_read.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace quorvan::allow {
namespace {

constexpr std::size_t largest_file = 64u << 20;

}  // namespace

result<file_text> read_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; O_NOCTTY keeps a terminal
  // from becoming the daemon's controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return file_text{true, {}};
    return status::from_errno("cannot read " + path);
  }
  file_text out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return status::failed("cannot read " + path + ": a directory, not a list");
    }
    // The size is only a hint for the allocation, capped because the file may claim any size; the
    // loop below reads to the real end.
    out.text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), largest_file));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.text.append(buffer, static_cast<std::size_t>(n));
      // Checked as the text grows, since a file can grow while it is read: exactly 64 MiB passes,
      // one byte more fails.
      if (out.text.size() > largest_file) {
        ::close(fd);
        return status::failed("cannot read " + path + ": larger than 64 MiB");
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close() may overwrite errno, so the cause is kept first.
      const int error = errno;
      ::close(fd);
      return status::from_errno("cannot read " + path, error);
    }
  }
  ::close(fd);
  return out;
}

result<file_watch> file_watch::make(const std::vector<std::string>& files) {
  file_watch w;
  w.fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd_ < 0) return status::from_errno("cannot watch the whitelist's files (inotify)");
  for (const std::string& file : files) {
    const std::filesystem::path p(file);
    const std::string dir = p.parent_path().string();
    // Two files in one directory get the same watch descriptor from inotify, so the map holds a
    // list for each.
    const int wd = ::inotify_add_watch(
        w.fd_, dir.c_str(),
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR);
    if (wd < 0) {
      w.problems_.push_back("cannot watch " + dir + " for changes of " + file + ": " +
                            std::strerror(errno));
      continue;
    }
    w.files_by_watch_[wd].emplace_back(p.filename().string(), file);
  }
  return w;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
file_watch::file_watch(file_watch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      files_by_watch_(std::move(other.files_by_watch_)),
      problems_(std::move(other.problems_)) {}

file_watch::~file_watch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> file_watch::changed() {
  std::vector<std::string> out;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: the name field is len bytes, NUL padding included. Stepping on
      // before the checks lets each continue below go to the next record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const auto files = files_by_watch_.find(e->wd);
      if (files == files_by_watch_.end() || e->len == 0) continue;
      // A file being written (IN_CREATE before its IN_CLOSE_WRITE) is read once it is whole.
      if ((e->mask & IN_CREATE) != 0) continue;
      const std::string_view name(e->name);
      for (const auto& [file_name, path] : files->second) {
        if (file_name != name) continue;
        // No break after a match: two configured spellings of one file are both reported, while a
        // delete followed by a rename of the same file gives its path once.
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
      }
    }
  }
  return out;
}

}  // namespace quorvan::allow
