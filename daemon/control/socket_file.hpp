// The control socket's file: a listening Unix stream socket at a path, in a directory that only
// the daemon's user may write, with mode 0660 and the control group. A socket left by a daemon
// that crashed is replaced; the socket of a daemon that is running is never taken over, so a
// second daemon on the same configuration refuses to start. A lock file beside the socket
// (PATH.lock, kept) settles two daemons that start at the same moment.
//
// Threads: open() and the destructor may run on any thread; the object holds no lock of its own.
#ifndef THORNWALL_DAEMON_CONTROL_SOCKET_FILE_HPP
#define THORNWALL_DAEMON_CONTROL_SOCKET_FILE_HPP

#include <sys/types.h>

#include <memory>
#include <string>

#include "result.hpp"

namespace quorvan::control {

class socket_file {
 public:
  // Checks the directory (creates it with mode 0755 when missing), takes the lock, replaces a
  // stale socket, binds, gives the socket to group with mode 0660 and listens. The listening
  // descriptor is non-blocking and close-on-exec. Fails, saying why, on any failure (e.g.
  // "another thornwalld is running on /run/thornwall/control.sock").
  static result<std::unique_ptr<socket_file>> open(const std::string& path, gid_t group);

  // Closes the socket and removes its file, unless the file is no longer the one it made.
  ~socket_file();
  socket_file(const socket_file&) = delete;
  socket_file& operator=(const socket_file&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  socket_file() = default;

  std::string path_;
  int fd_ = -1;       // the listening socket
  int lock_fd_ = -1;  // PATH.lock, locked for as long as this object lives
  dev_t dev_ = 0;     // the socket file as bound, to recognise it at removal
  ino_t ino_ = 0;
};

}  // namespace quorvan::control

#endif  // THORNWALL_DAEMON_CONTROL_SOCKET_FILE_HPP
