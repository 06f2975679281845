#include "ban_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {

namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes all of data, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable. A directory that cannot be opened (some file systems refuse)
// is left to the file system; a failed sync is reported.
bool sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool parse_ban_line(std::string_view line, _ban& out) {
  auto dash = line.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view rest = line.substr(dash + 1);
  std::size_t i = 0;
  while (i < rest.size() && is_c_space(rest[i])) ++i;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    negative = rest[i] == '-';
    ++i;
  }
  // Accumulate towards the negative side, which holds one more value than the positive one.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
    int d = rest[i] - '0';
    if (value < (min + d) / 10) return false;
    value = value * 10 - d;
  }
  if (digits == 0) return false;
  if (!negative) {
    if (value == min) return false;
    value = -value;
  }
  out.ip.assign(line.data(), dash);
  out.ban_time = static_cast<std::time_t>(value);
  return true;
}

std::string render_ban_list(const std::vector<_ban>& bans) {
  std::size_t size = 0;
  for (const auto& b : bans) size += b.ip.size() + 22;  // "-", up to 20 digits with sign, "\n"
  std::string out;
  out.reserve(size);
  char number[24];
  for (const auto& b : bans) {
    out += b.ip;
    out += '-';
    auto [end, ec] = std::to_chars(number, number + sizeof number, static_cast<std::int64_t>(b.ban_time));
    (void)ec;  // 24 bytes hold every 64-bit value
    out.append(number, end);
    out += '\n';
  }
  return out;
}

bool read_ban_list(const std::string& path, std::vector<_ban>& bans) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return errno == ENOENT;
  const auto old_size = bans.size();
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&line, &capacity, file)) != -1) {
    std::string_view text(line, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    _ban entry;
    if (parse_ban_line(text, entry)) bans.push_back(std::move(entry));
  }
  const bool whole = !std::ferror(file);
  std::free(line);
  std::fclose(file);
  if (!whole) bans.resize(old_size);
  return whole;
}

bool replace_file(const std::string& path, std::string_view content) {
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;

  // One fixed name: a temporary file left by a crash is replaced by the next write instead of
  // piling up beside the list.
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;

  bool ok = (!exists || ::fchmod(fd, old.st_mode & 07777) == 0) && write_all(fd, content) &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  return sync_directory(directory_of(path));
}

}  // namespace quorvan
