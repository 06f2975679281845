// A whitelist file read whole, and inotify's view of the directories such files live in. Kept
// apart from the list itself: this is where the operating system's failures become results.
//
// Threads: read_file() from any thread. A file_watch is used by one thread (the allowlist's).
#ifndef THORNWALL_DAEMON_ALLOW_FILE_READ_HPP
#define THORNWALL_DAEMON_ALLOW_FILE_READ_HPP

#include <map>
#include <string>
#include <vector>

#include "result.hpp"

namespace quorvan::allow {

// A file's text; missing when it does not exist (a list may be written later).
struct file_text {
  bool missing = false;
  std::string text;
};
// Fails when the file exists but cannot be read ("cannot read PATH: Permission denied"), or is
// larger than a whitelist could sensibly be (64 MiB).
result<file_text> read_file(const std::string& path);

// Watches the directories of some files, so that a change reaches it whichever way an editor
// makes it: written in place (IN_CLOSE_WRITE), renamed into place (IN_MOVED_TO), created, or
// deleted. Events of other files in the same directories are left out.
class file_watch {
 public:
  // Fails when inotify cannot be had; a directory that cannot be watched is in problems() and
  // its files are read once only.
  static result<file_watch> make(const std::vector<std::string>& files);
  file_watch(file_watch&& other) noexcept;
  file_watch& operator=(file_watch&&) = delete;
  ~file_watch();

  int fd() const { return fd_; }  // readable when an event is in
  // Reads what events are in without blocking: the watched files they concern, each once.
  std::vector<std::string> changed();
  // The directories that could not be watched, each with its cause.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  file_watch() = default;
  int fd_ = -1;
  // A watch's files: each one's name in the directory, and its path as configured.
  std::map<int, std::vector<std::pair<std::string, std::string>>> files_by_watch_;
  std::vector<std::string> problems_;
};

}  // namespace quorvan::allow

#endif  // THORNWALL_DAEMON_ALLOW_FILE_READ_HPP
