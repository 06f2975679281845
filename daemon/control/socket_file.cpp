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
status check_directory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return status::from_errno("cannot use " + dir, errno);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return status::from_errno("cannot create " + dir, errno);
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return status::from_errno("cannot use " + dir, errno);
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return status::failed(dir + " is not a directory");
  }
  if (st.st_uid != ::geteuid()) {
    return status::failed(dir + " is owned by uid " + std::to_string(st.st_uid) +
                          ", not by the daemon's uid " + std::to_string(::geteuid()) +
                          ": refusing to put the control socket there");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return status::failed(dir +
                          " is writable by others than its owner: refusing to put the control "
                          "socket there");
  }
  return status::ok();
}

// A socket file that nobody listens on is what a crashed daemon leaves behind; one that accepts
// a connection belongs to a daemon that runs.
status clear_stale(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return status::ok();
    return status::from_errno("cannot use " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return status::failed(path + " exists and is not a socket");
  }
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return status::from_errno("cannot make a socket", errno);
  }
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int err = errno;
  ::close(probe);
  if (rc == 0) {
    return status::failed("another thornwalld is running on " + path);
  }
  if (err != ECONNREFUSED) {
    return status::from_errno("cannot check " + path, err);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return status::from_errno("cannot remove the stale socket " + path, errno);
  }
  return status::ok();
}

}  // namespace

result<std::unique_ptr<socket_file>> socket_file::open(const std::string& path, gid_t group) {
  sockaddr_un address;
  if (!fill_address(path, address)) {
    return status::failed("control socket path is empty or longer than " +
                          std::to_string(sizeof address.sun_path - 1) + " bytes: " + path);
  }
  if (auto usable = check_directory(parent_of(path)); !usable) return usable;

  std::unique_ptr<socket_file> made(new socket_file);
  made->path_ = path;
  const std::string lock_path = path + ".lock";
  made->lock_fd_ =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (made->lock_fd_ < 0) {
    return status::from_errno("cannot open " + lock_path, errno);
  }
  if (::flock(made->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return status::failed("another thornwalld is running on " + path);
    return status::from_errno("cannot lock " + lock_path, errno);
  }
  if (auto cleared = clear_stale(path, address); !cleared) return cleared;

  made->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made->fd_ < 0) {
    return status::from_errno("cannot make a socket", errno);
  }
  if (::bind(made->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return status::from_errno("cannot bind " + path, errno);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return status::from_errno("cannot use " + path, errno);
  }
  made->dev_ = st.st_dev;
  made->ino_ = st.st_ino;
  // Until these two calls the umask decides the mode; the peer check holds meanwhile.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    return status::from_errno("cannot give " + path + " to gid " + std::to_string(group), errno);
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    return status::from_errno("cannot set the mode of " + path, errno);
  }
  if (::listen(made->fd_, SOMAXCONN) != 0) {
    return status::from_errno("cannot listen on " + path, errno);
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
