#include "durable_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {

namespace {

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

// The one place a failed step becomes what the caller sees; errno keeps it for bool callers.
status failed(const char* what, const std::string& path, int cause) {
  status s = status::from_errno(what + path, cause);
  errno = cause;
  return s;
}

}  // namespace

status replace_durably(const std::string& path, std::string_view content) {
  const char* what = "cannot rewrite ";
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return failed(what, path, errno);
  }

  // One fixed name: a temporary file left by a crash is replaced by the next write instead of
  // piling up beside the list.
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(what, path, errno);

  bool ok = (!exists || ::fchmod(fd, old.st_mode & 07777) == 0) && write_all(fd, content) &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int cause = errno;
    ::unlink(temporary.c_str());
    return failed(what, path, cause);
  }
  if (!sync_directory(directory_of(path))) return failed(what, path, errno);
  return status::ok();
}

bool replace_file(const std::string& path, std::string_view content) {
  return replace_durably(path, content).is_ok();
}

status append_lines(const std::string& path, std::string_view content) {
  const char* what = "cannot append to ";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(what, path, errno);
  bool ok = write_all(fd, content);
  int cause = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    cause = errno;
  }
  if (!ok) return failed(what, path, cause);
  return status::ok();
}

}  // namespace quorvan
