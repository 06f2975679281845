// A log file followed as `tail -F` follows it, driven by inotify rather than a polling loop.
//
// One inotify descriptor watches the file's directory (the name coming, going, being replaced or
// written) and the inode that is open (writes that still reach it after it was renamed away or
// deleted). Each pump reads the open file to its end, then looks at what the path names now:
//   - the same inode, shorter than what was read: copied and truncated, read again from 0;
//   - another inode that already holds data: rotated by rename or delete and re-created; the old
//     file has just been read to its end, so the follower moves to the new one, from 0.
// An empty new file does not make it move yet: logrotate creates the new file before the writer
// is told to reopen, and the lines written in between still land in the old one.
//
// A restart after rotations while the daemon was stopped finds the file that holds the kept
// position among the path and its rotated copies (NAME.1, NAME.2, ..., NAME-YYYYMMDD, plain or
// gzip): by inode where the file was renamed, by its first bytes' fingerprint where it was copied
// (copytruncate) or compressed (a new inode). It reads that file's rest, then each newer copy
// whole, oldest first, then the path. A gzip copy is read through zlib; its offsets count
// uncompressed bytes.
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "sources/line_splitter.hpp"
#include "sources/sources.hpp"

namespace quorvan::sources {

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;
// Read per pump before other sources get their turn: a backlog after a restart can be large.
constexpr std::uint64_t batch_bytes = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds retry_interval{5000};
// The file's first bytes identify it beside its inode: inode numbers are reused after a delete,
// and device numbers of some volumes change between boots.
constexpr std::uint64_t fingerprint_bytes = 1024;

constexpr std::uint32_t directory_events = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_CLOSE_WRITE;
// While the file is open and watched itself, the directory need say only what comes and goes
// under the path: every other file's writes (a busy /var/log's) would wake the daemon for nothing.
constexpr std::uint32_t directory_names = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t file_events = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string os_cause(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

bool is_gzip(int fd) {
  unsigned char magic[2] = {0, 0};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// A gzip stream over its own duplicate of fd, so that closing it leaves fd open; null on failure.
gzFile open_gzip(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  if (::lseek(copy, 0, SEEK_SET) != 0) {
    ::close(copy);
    return nullptr;
  }
  gzFile gz = gzdopen(copy, "rb");
  if (gz == nullptr) ::close(copy);
  return gz;
}

// FNV-1a over the file's first min(length, fingerprint_bytes) bytes, uncompressed ones for a gzip
// file; empty when unreadable or shorter.
std::optional<std::uint64_t> fingerprint(int fd, std::uint64_t length, bool gz = false) {
  std::array<char, fingerprint_bytes> bytes;
  std::size_t want = static_cast<std::size_t>(std::min(length, fingerprint_bytes));
  std::size_t got = 0;
  if (gz) {
    gzFile file = open_gzip(fd);
    if (file == nullptr) return std::nullopt;
    while (got < want) {
      int n = gzread(file, bytes.data() + got, static_cast<unsigned>(want - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    gzclose(file);
    if (got < want) return std::nullopt;
  }
  while (got < want) {
    ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < want; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

struct saved_position {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> hash;  // positions without one are taken on device and inode alone
};

std::optional<saved_position> parse_position(std::string_view text) {
  saved_position saved;
  std::uint64_t* fields[] = {&saved.dev, &saved.ino, &saved.offset};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::uint64_t* field : fields) {
    auto [next, ec] = std::from_chars(at, end, *field);
    if (ec != std::errc() || (next != end && *next != ' ')) return std::nullopt;
    at = next == end ? end : next + 1;
    if (next == end && field != fields[2]) return std::nullopt;
  }
  if (at != end) {
    std::uint64_t hash = 0;
    auto [next, ec] = std::from_chars(at, end, hash, 16);
    if (ec != std::errc() || next != end) return std::nullopt;
    saved.hash = hash;
  }
  return saved;
}

// A file open for reading, with what fstat said of it.
struct opened {
  int fd = -1;
  struct stat st {};
  bool gz = false;
  int kind = 0;  // of a rotated copy: 0 numbered, 1 dated
};

// Rotated copies' order, newest first: "NAME.1" before "NAME.2", "NAME-20261224" before
// "NAME-20261201", numbered ones before dated ones. Empty when name is not a copy of base.
std::optional<std::pair<int, std::string>> copy_rank(std::string_view name,
                                                     std::string_view base) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base)) return std::nullopt;
  std::string_view rest = name.substr(base.size());
  if (rest.ends_with(".gz")) rest.remove_suffix(3);
  if (rest.size() < 2 || (rest[0] != '.' && rest[0] != '-')) return std::nullopt;
  std::string_view digits = rest.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (rest[0] == '.') {
    if (digits.size() > 6) return std::nullopt;
    return std::pair{0, std::string(6 - digits.size(), '0') + std::string(digits)};
  }
  // Dated: the later date first, so its digits are inverted for an ascending sort.
  std::string inverted(digits);
  for (char& c : inverted) c = static_cast<char>('9' - (c - '0'));
  return std::pair{1, inverted};
}

class file_source final : public source {
 public:
  file_source(std::string path, line_ends ends, problem_log log)
      : source(std::move(log)), path_(std::move(path)), name_("file " + path_), lines_(ends) {
    auto slash = path_.rfind('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    base_name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) inotify_error_ = errno;
  }

  ~file_source() override {
    close_current();
    drop_pending();
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  const std::string& name() const override { return name_; }
  int wait_fd() const override { return inotify_fd_; }

  std::chrono::milliseconds retry_after() const override {
    if (batch_left_) return std::chrono::milliseconds(0);
    if (!problem().empty() || dir_wd_ < 0) return retry_interval;
    return std::chrono::milliseconds::max();
  }

  void resume(const std::string& position) override {
    close_current();
    drop_pending();
    kept_position_ = position;
    placed_ = false;
  }

  std::string position() const override {
    std::string text;
    append_position(text);
    return text;
  }

  void append_position(std::string& out) const override {
    if (fd_ < 0) {
      out += kept_position_;
      return;
    }
    std::uint64_t offset = read_offset_ - lines_.held_bytes();
    std::uint64_t length = std::min(offset, fingerprint_bytes);
    // "DEV INODE OFFSET HASH", the hash in 16 hex digits. Asked for after each line of a
    // backlog: the words around the offset are made again only when the hash is, which it is
    // for every new file.
    if (length != hash_length_ || !hash_) {
      hash_ = fingerprint(fd_, length, gz_ != nullptr);
      hash_length_ = length;
      before_offset_ = std::to_string(dev_) + ' ' + std::to_string(ino_) + ' ';
      after_offset_.assign(17, ' ');
      static constexpr char hex[] = "0123456789abcdef";
      const std::uint64_t hash = hash_.value_or(0);
      for (int i = 0; i < 16; ++i) after_offset_[1 + i] = hex[(hash >> (60 - 4 * i)) & 0xf];
    }
    char text[24];
    out += before_offset_;
    out.append(text, std::to_chars(text, text + sizeof text, offset).ptr);
    out += after_offset_;
  }

  void pump(const sink& out) override {
    bool called_by_event = drain_events();
    if (called_by_event && !relevant_ && placed_ && problem().empty() && !batch_left_) return;
    relevant_ = false;
    trouble_.clear();
    budget_ = batch_bytes;
    batch_left_ = false;

    if (inotify_fd_ < 0) {
      trouble_ = os_cause("cannot use inotify", inotify_error_);
    } else if (dir_wd_ < 0) {
      watch_directory();
      if (dir_wd_ < 0) trouble_ = os_cause("cannot watch directory " + directory_, errno);
    }
    if (!placed_) place();
    // Woken by the open file's own change alone, the path still names it: the directory would
    // have said otherwise. Else the path is looked at, in case another file took its place.
    bool look = !called_by_event || names_changed_ || !at_path_ || fd_ < 0 || !problem().empty();
    names_changed_ = false;
    // A second turn covers a file replaced again while the first new one was being read.
    for (int turn = 0; turn < 3;) {
      if (fd_ >= 0 && !read_to_end(out)) {
        batch_left_ = true;
        break;
      }
      if (!pending_.empty()) {
        move_to_pending(out);
        continue;
      }
      if (!look || !move_to_path(out)) break;
      ++turn;
    }
    if (dir_wd_ >= 0) watch_directory();
    set_problem(trouble_);
  }

 private:
  // Reads pending inotify events; true when there were any. Marks whether any concerns this file
  // (a busy directory such as /var/log reports every other file's writes too).
  bool drain_events() {
    if (inotify_fd_ < 0) return false;
    bool any = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      any = true;
      // Less than a buffer less the longest event: the queue was empty; an event after it wakes
      // the daemon again, so no read more is spent on finding nothing.
      const bool drained = static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <
                           sizeof buffer;
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          relevant_ = true;
          names_changed_ = true;
        } else if (event->wd == file_wd_ && file_wd_ >= 0) {
          relevant_ = true;
        } else if (event->wd == dir_wd_ && dir_wd_ >= 0) {
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // The directory is gone or elsewhere: watch the path again once it is back.
            if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd_, dir_wd_);
            dir_wd_ = -1;
            relevant_ = true;
            names_changed_ = true;
          } else if (event->len > 0 && base_name_ == event->name) {
            relevant_ = true;
            names_changed_ = true;
          }
        }
      }
      if (drained) break;
    }
    return any;
  }

  // Decides where reading starts, once, from the kept position (or its absence).
  void place() {
    placed_ = true;
    std::optional<saved_position> saved;
    if (!kept_position_.empty()) {
      saved = parse_position(kept_position_);
      if (!saved) {
        note("cannot use the kept position '" + kept_position_ + "'; starting at the end");
      }
    }
    struct stat st {};
    int fd = open_regular(path_, st);
    if (!saved) {
      // First start: what is in the file already was written before we were asked to count it.
      if (fd >= 0) adopt(fd, st, end_of_last_line(fd, st.st_size));
      return;
    }
    if (fd >= 0 && same_file(st, fd, *saved) &&
        static_cast<std::uint64_t>(st.st_size) >= saved->offset) {
      adopt(fd, st, saved->offset);
      return;
    }
    // Rotated while we were down: the rest of the old file, if it is still beside the new one,
    // comes first, then each newer copy; move_to_path() switches to the path after them.
    std::vector<opened> copies = rotated_copies();
    std::optional<std::size_t> holder = find_holder(copies, *saved);
    if (holder) {
      if (fd >= 0) ::close(fd);
      for (std::size_t i = *holder + 1; i < copies.size(); ++i) ::close(copies[i].fd);
      // Numbered and dated copies are two schemes; a copy of the other one was not made after it.
      for (std::size_t i = *holder; i-- > 0;) {
        if (copies[i].kind == copies[*holder].kind) {
          pending_.push_back(copies[i]);
        } else {
          ::close(copies[i].fd);
        }
      }
      adopt(copies[*holder], saved->offset);
      return;
    }
    for (opened& copy : copies) ::close(copy.fd);
    if (fd >= 0 && static_cast<std::uint64_t>(st.st_ino) == saved->ino &&
        static_cast<std::uint64_t>(st.st_dev) == saved->dev) {
      // Truncated, and no copy holds what it had: all of it is new.
      adopt(fd, st, 0);
      return;
    }
    note("the file read before is gone; reading " + path_ + " from its start");
    if (fd >= 0) adopt(fd, st, 0);
  }

  // The path's rotated copies in its directory, open, newest first.
  std::vector<opened> rotated_copies() const {
    std::vector<std::pair<std::pair<int, std::string>, std::string>> names;
    if (DIR* dir = ::opendir(directory_.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        if (auto rank = copy_rank(entry->d_name, base_name_)) {
          names.emplace_back(*rank, entry->d_name);
        }
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<opened> copies;
    for (const auto& [rank, name] : names) {
      opened copy;
      copy.fd = ::open((directory_ + "/" + name).c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (copy.fd < 0) continue;
      if (::fstat(copy.fd, &copy.st) != 0 || !S_ISREG(copy.st.st_mode)) {
        ::close(copy.fd);
        continue;
      }
      copy.gz = is_gzip(copy.fd);
      copy.kind = rank.first;
      copies.push_back(copy);
    }
    return copies;
  }

  // Which copy holds the kept position: the one with its inode (renamed), else the newest with
  // its first bytes (copied, compressed). Without a fingerprint only the inode can tell.
  static std::optional<std::size_t> find_holder(const std::vector<opened>& copies,
                                                const saved_position& saved) {
    const std::uint64_t length = std::min(saved.offset, fingerprint_bytes);
    auto long_enough = [&](const opened& c) {
      return c.gz || static_cast<std::uint64_t>(c.st.st_size) >= saved.offset;
    };
    auto same_bytes = [&](const opened& c) {
      return fingerprint(c.fd, length, c.gz) == saved.hash;
    };
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const opened& c = copies[i];
      if (static_cast<std::uint64_t>(c.st.st_ino) != saved.ino || !long_enough(c)) continue;
      if (saved.hash ? same_bytes(c) : static_cast<std::uint64_t>(c.st.st_dev) == saved.dev) {
        return i;
      }
    }
    // Nothing read yet leaves no bytes to know the file by.
    if (!saved.hash || length == 0) return std::nullopt;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (long_enough(copies[i]) && same_bytes(copies[i])) return i;
    }
    return std::nullopt;
  }

  bool same_file(const struct stat& st, int fd, const saved_position& saved) const {
    if (static_cast<std::uint64_t>(st.st_ino) != saved.ino) return false;
    if (static_cast<std::uint64_t>(st.st_dev) != saved.dev && !saved.hash) return false;
    if (!saved.hash) return true;
    if (static_cast<std::uint64_t>(st.st_size) < std::min(saved.offset, fingerprint_bytes)) {
      // Shorter than the part that was fingerprinted: truncated (or another file); only the
      // device and inode can tell, and the offset falls back to 0 either way.
      return static_cast<std::uint64_t>(st.st_dev) == saved.dev;
    }
    return fingerprint(fd, std::min(saved.offset, fingerprint_bytes)) == saved.hash;
  }

  // Opens path if it is a regular file; -1 otherwise, with the cause in trouble_ unless the file
  // simply does not exist (it is waited for).
  int open_regular(const std::string& path, struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT && trouble_.empty()) trouble_ = os_cause("cannot open", errno);
      return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (trouble_.empty()) trouble_ = "not a regular file";
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Where the line after the last complete one begins, near the end of a file of size bytes.
  static std::uint64_t end_of_last_line(int fd, off_t size) {
    std::vector<char> tail(static_cast<std::size_t>(std::min<off_t>(size, chunk_bytes)));
    off_t from = size - static_cast<off_t>(tail.size());
    ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    if (n != static_cast<ssize_t>(tail.size())) return static_cast<std::uint64_t>(size);
    for (std::size_t i = tail.size(); i > 0; --i) {
      if (tail[i - 1] == '\n') return static_cast<std::uint64_t>(from) + i;
    }
    // No line feed in the last chunk: a file of one unfinished line is read from its start; a
    // giant line's rest is skipped.
    return from == 0 ? 0 : static_cast<std::uint64_t>(size);
  }

  void adopt(const opened& file, std::uint64_t offset) {
    if (!file.gz) {
      adopt(file.fd, file.st, offset);
      return;
    }
    adopt(file.fd, file.st, 0);
    gz_ = open_gzip(fd_);
    if (gz_ == nullptr) {
      if (trouble_.empty()) trouble_ = "cannot read the rotated copy: out of memory";
      return;
    }
    // No seeking in a gzip stream: what was read before is read again and dropped.
    while (read_offset_ < offset) {
      unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(offset - read_offset_,
                                                                     buffer_.size()));
      int got = gzread(gz_, buffer_.data(), want);
      if (got <= 0) break;
      read_offset_ += static_cast<std::size_t>(got);
    }
  }

  void adopt(int fd, const struct stat& st, std::uint64_t offset) {
    close_current();
    fd_ = fd;
    dev_ = static_cast<std::uint64_t>(st.st_dev);
    ino_ = static_cast<std::uint64_t>(st.st_ino);
    read_offset_ = offset;
    hash_.reset();
    if (inotify_fd_ >= 0) {
      // Through /proc the watch lands on the very inode that is open, even if the path has moved
      // on already.
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      file_wd_ = ::inotify_add_watch(inotify_fd_, self.c_str(), file_events);
      if (file_wd_ < 0) file_wd_ = ::inotify_add_watch(inotify_fd_, path_.c_str(), file_events);
    }
  }

  // Watches the directory (again, with the events it must say now): only names that come and go
  // while the file open is the one at the path and watched itself; else all of its files'
  // changes, since a new file at the path is taken only once it has bytes.
  void watch_directory() {
    const std::uint32_t events =
        file_wd_ >= 0 && file_wd_ != dir_wd_ && at_path_ ? directory_names : directory_events;
    if (dir_wd_ >= 0 && events == dir_events_) return;
    dir_wd_ = ::inotify_add_watch(inotify_fd_, directory_.c_str(), events);
    dir_events_ = dir_wd_ >= 0 ? events : 0;
  }

  void close_current() {
    if (gz_ != nullptr) gzclose(gz_);
    gz_ = nullptr;
    if (file_wd_ >= 0 && file_wd_ != dir_wd_) ::inotify_rm_watch(inotify_fd_, file_wd_);
    file_wd_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lines_.clear();
  }

  void drop_pending() {
    for (opened& file : pending_) ::close(file.fd);
    pending_.clear();
  }

  // Moves on to the next newer rotated copy, after the end of the one read.
  void move_to_pending(const sink& out) {
    lines_.finish([&](std::string_view text) {
      count_line();
      out(line{text, std::nullopt, {}});
    });
    opened next = pending_.front();
    pending_.erase(pending_.begin());
    adopt(next, 0);
  }

  // Reads the open file to its end; false when the batch ran out before it.
  bool read_to_end(const sink& out) {
    struct stat st {};
    if (gz_ == nullptr && ::fstat(fd_, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) < read_offset_) {
      // Copied and truncated: the copy has what was written before; the rest is new.
      read_offset_ = 0;
      lines_.clear();
    }
    std::uint64_t cut_before = lines_.cut_lines();
    auto emit = [&](std::string_view text) {
      count_line();
      out(line{text, std::nullopt, {}});
    };
    bool at_end = false;
    while (!at_end) {
      if (budget_ == 0) break;
      ssize_t n = gz_ != nullptr ? gzread(gz_, buffer_.data(), static_cast<unsigned>(buffer_.size()))
                                 : ::pread(fd_, buffer_.data(), buffer_.size(),
                                           static_cast<off_t>(read_offset_));
      if (n < 0) {
        if (gz_ == nullptr && errno == EINTR) continue;
        if (trouble_.empty()) {
          trouble_ = gz_ != nullptr ? "cannot read a gzip copy: " + std::string(gzerror(gz_, nullptr))
                                    : os_cause("cannot read", errno);
        }
        at_end = true;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      read_offset_ += static_cast<std::uint64_t>(n);
      budget_ -= std::min<std::uint64_t>(budget_, static_cast<std::uint64_t>(n));
      lines_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), emit);
      // A plain file's short read ended at its end: what is written after it raises an event of
      // its own, so no read more is spent on finding nothing.
      if (gz_ == nullptr && static_cast<std::size_t>(n) < buffer_.size()) at_end = true;
    }
    if (lines_.cut_lines() != cut_before) {
      note("cut " + std::to_string(lines_.cut_lines() - cut_before) + " line(s) longer than " +
           std::to_string(max_line_bytes) + " bytes");
    }
    return at_end;
  }

  // Moves to the file the path names now when it has replaced the open one; true when it did.
  bool move_to_path(const sink& out) {
    struct stat st {};
    at_path_ = false;
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT && trouble_.empty()) {
        trouble_ = os_cause("cannot look at the file", errno);
      }
      return false;
    }
    if (fd_ >= 0 && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
        static_cast<std::uint64_t>(st.st_ino) == ino_) {
      at_path_ = true;
      return false;
    }
    if (fd_ >= 0 && st.st_size == 0) return false;
    int fd = open_regular(path_, st);
    if (fd < 0) return false;
    if (fd_ >= 0) {
      // The writer has moved on, so the old file's unfinished last line stays unfinished.
      lines_.finish([&](std::string_view text) {
        count_line();
        out(line{text, std::nullopt, {}});
      });
    }
    adopt(fd, st, 0);
    return true;
  }

  const std::string path_;
  const std::string name_;
  std::string directory_;
  std::string base_name_;

  int inotify_fd_ = -1;
  int inotify_error_ = 0;
  int dir_wd_ = -1;   // the directory's watch; -1 while it cannot be watched
  std::uint32_t dir_events_ = 0;  // the events dir_wd_ asks for
  int file_wd_ = -1;  // the open inode's watch
  bool at_path_ = false;  // the file open is the one at the path, as the last pump found it
  bool names_changed_ = true;  // the directory said something of the path since the last look

  int fd_ = -1;  // the file being read; kept open after a rotation until its rest is read
  gzFile gz_ = nullptr;  // fd_'s uncompressed stream when it is a gzip copy
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::uint64_t read_offset_ = 0;  // where the next read of fd_ starts
  line_splitter lines_;  // in the watch's form, whatever the file holds
  std::vector<char> buffer_ = std::vector<char>(chunk_bytes);
  mutable std::optional<std::uint64_t> hash_;  // fingerprint of fd_'s first hash_length_ bytes
  mutable std::uint64_t hash_length_ = 0;
  mutable std::string before_offset_, after_offset_;  // a position's words but the offset

  std::vector<opened> pending_;  // newer rotated copies to read whole after fd_, oldest first
  std::string kept_position_;  // from resume(); what position() says until a file is open
  bool placed_ = false;        // the kept position has been applied
  bool relevant_ = false;      // an event since the last pump concerns this file
  bool batch_left_ = false;    // the last pump stopped at its batch size
  std::uint64_t budget_ = 0;   // bytes this pump may still read
  std::string trouble_;        // this pump's first failure
};

}  // namespace

bool is_rotated_copy(std::string_view name, std::string_view base) {
  return copy_rank(name, base).has_value();
}

std::unique_ptr<source> follow_file(std::string path, line_ends ends, problem_log log) {
  return std::make_unique<file_source>(std::move(path), ends, std::move(log));
}

}  // namespace quorvan::sources
