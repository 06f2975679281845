/*
 * Plays one chosen kind of bad Redis to whatever connects over a unix socket. One thread accepts
 * connections and gives each its own serving thread, which collects bytes in a buffer and cuts
 * whole commands from it. PING, AUTH and a connection's first SET get ordinary answers; everything
 * else gets the chosen case's. Waits are short so that a shared stop flag is noticed, and a lock
 * guards the accept times and the open descriptors. Shutdown ends the accepting thread before the
 * serving ones.
 */
#include "daemon/share/hostile_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>

namespace thornwall_tests {

namespace {

// One command of a client's RESP array from the front of buffer, taken out of it; empty while
// it is not whole.
std::optional<std::vector<std::string>> take_command(std::string& buffer) {
  // Parsing only moves this offset; the buffer is cut once the command is whole, so a partial one
  // is parsed again from its start. "*1\r\n$4\r\nPING\r\n" takes 14 bytes.
  std::size_t at = 0;
  auto line = [&]() -> std::optional<std::string> {
    const auto end = buffer.find("\r\n", at);
    if (end == std::string::npos) return std::nullopt;
    std::string out = buffer.substr(at, end - at);
    at = end + 2;
    return out;
  };
  const auto head = line();
  if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
  const long n = std::stol(head->substr(1));
  std::vector<std::string> args;
  for (long i = 0; i < n; ++i) {
    const auto size = line();
    if (!size || size->empty() || (*size)[0] != '$') return std::nullopt;
    const std::size_t len = std::stoul(size->substr(1));
    if (buffer.size() < at + len + 2) return std::nullopt;
    args.push_back(buffer.substr(at, len));
    at += len + 2;
  }
  buffer.erase(0, at);
  return args;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a client that has gone show up as a failed send, not as a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes chunk after head until the client goes away or the server stops.
void flood(int fd, const std::string& head, const std::string& chunk,
           const std::atomic<bool>& stopping) {
  if (!send_all(fd, head)) return;
  while (!stopping && send_all(fd, chunk)) {
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

hostile_server::hostile_server(answer how) : how_(how), socket_(dir_.file("hostile.sock")) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  acceptor_ = std::thread([this] { accept_loop(); });
}

hostile_server::~hostile_server() {
  stopping_ = true;
  // Joined first, so that open_ and servers_ can no longer grow while they are walked below.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes a serving thread blocked in send to a client that reads nothing; it would not look at
    // stopping_ again by itself.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : servers_) t.join();
  ::close(listen_fd_);
}

std::vector<std::chrono::steady_clock::time_point> hostile_server::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void hostile_server::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop see stopping_ even when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      accepted_.push_back(std::chrono::steady_clock::now());
      open_.push_back(fd);
    }
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void hostile_server::serve(int fd) {
  std::string buffer;
  bool claimed = false;  // the client has made its claim: what follows is the case's
  char chunk[4096];
  while (!stopping_) {
    auto command = take_command(buffer);
    if (!command) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (command->empty()) continue;
    const std::string name = upper((*command)[0]);
    std::string reply;
    if (name == "PING") {
      reply = "+PONG\r\n";
    } else if (name == "AUTH") {
      reply = "+OK\r\n";
    } else if (name == "SET" && !claimed) {
      claimed = true;
      reply = "+OK\r\n";
    } else if (how_ == answer::endless_cursor) {
      // An array of two: the cursor "7" and an empty page, so a client that scans until 0 is never
      // done.
      reply = name == "ZSCAN" ? "*2\r\n$1\r\n7\r\n*0\r\n" : "-ERR not in this case\r\n";
    } else if (how_ == answer::huge_array) {
      std::string empties;
      for (int i = 0; i < 1000; ++i) empties += "$0\r\n\r\n";
      flood(fd, "*50000000\r\n", empties, stopping_);
      break;
    } else if (how_ == answer::huge_bulk) {
      flood(fd, "$500000000\r\n", std::string(65536, 'A'), stopping_);
      break;
    } else if (how_ == answer::garbage) {
      send_all(fd, "garbage\r\n");
      continue;
    } else {
      // As redis-server 7 answers a user without the command (recorded from one).
      reply = "-NOPERM this user has no permissions to run the '" + lower((*command)[0]) +
              "' command\r\n";
    }
    if (!send_all(fd, reply)) break;
  }
  {
    std::lock_guard lock(mutex_);
    // Taken off the list before the close: the system may reuse the number, and the destructor
    // must not shut down some other descriptor.
    std::erase(open_, fd);
  }
  ::close(fd);
}

long long resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB with blanks before it, which stoll skips: "VmRSS:  2048 kB" gives
    // 2097152.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace thornwall_tests
