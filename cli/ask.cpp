#include "ask.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvan::cli {

namespace {

answer fail(answer::outcome what, std::string error) {
  answer a;
  a.what = what;
  a.error = std::move(error);
  return a;
}

struct closer {
  int fd;
  ~closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

answer ask(const std::string& path, const control::request& r, std::chrono::seconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail(answer::outcome::no_daemon, "no daemon answers at " + path + ": path too long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  closer sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    return fail(answer::outcome::failed, std::string("cannot make a socket: ") +
                                             std::strerror(errno));
  }
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    // The socket's mode keeps out whoever is not in its group: a daemon may well be running.
    if (err == EACCES || err == EPERM) {
      return fail(answer::outcome::failed,
                  "cannot connect to " + path + ": " + std::strerror(err));
    }
    return fail(answer::outcome::no_daemon,
                "no daemon answers at " + path + ": " + std::strerror(err));
  }

  // A daemon that refuses a peer says so and closes at once, so a failed send is no verdict:
  // the refusal may be waiting to be read.
  const std::string line = control::to_line(r);
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = ::send(sock.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }

  std::string got;
  for (;;) {
    char buffer[4096];
    ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return fail(answer::outcome::no_daemon, "no reply from the daemon at " + path +
                                                  " within " +
                                                  std::to_string(timeout.count()) + " s");
    }
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.find('\n') != std::string::npos) break;
  }
  auto end = got.find('\n');
  if (end == std::string::npos) {
    return fail(answer::outcome::no_daemon,
                "no daemon answers at " + path + ": the connection closed without a reply");
  }
  auto parsed = control::reply_from(std::string_view(got).substr(0, end));
  if (!parsed) {
    return fail(answer::outcome::failed, "the daemon at " + path + " sent a " + parsed.cause());
  }
  answer a;
  a.reply = std::move(*parsed);
  return a;
}

}  // namespace quorvan::cli
