#include "control/socket_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvan::control {

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fill_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whoever may write the directory may put their own socket in our place, or remove ours; so the
// directory must be ours alone. lstat, so that a symbolic link is not followed to somewhere else.
bool check_directory(const std::string& dir, std::string& error) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error = os_error("cannot use " + dir, errno);
      return false;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = os_error("cannot create " + dir, errno);
      return false;
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      error = os_error("cannot use " + dir, errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = dir + " is owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid " +
            std::to_string(::geteuid()) + ": refusing to put the control socket there";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = dir + " is writable by others than its owner: refusing to put the control socket there";
    return false;
  }
  return true;
}

// A socket file that nobody listens on is what a crashed daemon leaves behind; one that accepts
// a connection belongs to a daemon that runs.
bool clear_stale(const std::string& path, const sockaddr_un& address, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = os_error("cannot use " + path, errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " exists and is not a socket";
    return false;
  }
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    error = os_error("cannot make a socket", errno);
    return false;
  }
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int err = errno;
  ::close(probe);
  if (rc == 0) {
    error = "another thornwalld is running on " + path;
    return false;
  }
  if (err != ECONNREFUSED) {
    error = os_error("cannot check " + path, err);
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = os_error("cannot remove the stale socket " + path, errno);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<socket_file> socket_file::open(const std::string& path, gid_t group,
                                               std::string& error) {
  sockaddr_un address;
  if (!fill_address(path, address)) {
    error = "control socket path is empty or longer than " +
            std::to_string(sizeof address.sun_path - 1) + " bytes: " + path;
    return nullptr;
  }
  if (!check_directory(parent_of(path), error)) return nullptr;

  std::unique_ptr<socket_file> made(new socket_file);
  made->path_ = path;
  const std::string lock_path = path + ".lock";
  made->lock_fd_ =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (made->lock_fd_ < 0) {
    error = os_error("cannot open " + lock_path, errno);
    return nullptr;
  }
  if (::flock(made->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another thornwalld is running on " + path
                                 : os_error("cannot lock " + lock_path, errno);
    return nullptr;
  }
  if (!clear_stale(path, address, error)) return nullptr;

  made->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made->fd_ < 0) {
    error = os_error("cannot make a socket", errno);
    return nullptr;
  }
  if (::bind(made->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = os_error("cannot bind " + path, errno);
    return nullptr;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = os_error("cannot use " + path, errno);
    return nullptr;
  }
  made->dev_ = st.st_dev;
  made->ino_ = st.st_ino;
  // Until these two calls the umask decides the mode; the peer check holds meanwhile.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    error = os_error("cannot give " + path + " to gid " + std::to_string(group), errno);
    return nullptr;
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    error = os_error("cannot set the mode of " + path, errno);
    return nullptr;
  }
  if (::listen(made->fd_, SOMAXCONN) != 0) {
    error = os_error("cannot listen on " + path, errno);
    return nullptr;
  }
  return made;
}

socket_file::~socket_file() {
  if (fd_ >= 0) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
    ::close(fd_);
  }
  // The lock file stays: removing it would let a daemon starting now lock a fresh file while
  // one that opened the old file a moment earlier locks that one.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace quorvan::control
