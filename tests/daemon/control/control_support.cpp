/*
 * The fake keeps one current answer of each kind, so a test sets it before the request that should
 * see it; ban, unban, forget, unban_everywhere and release share one answer and one delay through
 * change(). The client helpers block, and round_trip() strings connect_to(), send_all() and
 * read_line() together for one request on one connection. Trouble while connecting or reading
 * comes back as a bracketed text such as "<eof>", which a test compares like any reply. Whoever
 * calls connect_to() closes the descriptor it returns.
 */
#include "daemon/control/control_support.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace thornwall_tests {

using quorvan::control::ban_row;
using quorvan::control::change_result;
using quorvan::control::status_info;

status_info FakeBackend::status() {
  std::lock_guard<std::mutex> hold(mtx_);
  calls_.push_back("status");
  return status_;
}

std::vector<ban_row> FakeBackend::list() {
  std::lock_guard<std::mutex> hold(mtx_);
  calls_.push_back("list");
  return rows_;
}

// The call is recorded before the delay and the answer is read after it, so an answer() set during
// the sleep is the one returned.
change_result FakeBackend::change(const std::string& call) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> hold(mtx_);
    calls_.push_back(call);
    delay = delay_;
  }
  // Sleeps with mtx_ released, so slow calls from several threads can overlap and calls() does not
  // block meanwhile.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard<std::mutex> hold(mtx_);
  return result_;
}

change_result FakeBackend::ban(const std::string& address) { return change("ban " + address); }
change_result FakeBackend::unban(const std::string& address) { return change("unban " + address); }
change_result FakeBackend::forget(const std::string& address) { return change("forget " + address); }
change_result FakeBackend::unban_everywhere(const std::string& address) {
  return change("unban --everywhere " + address);
}
change_result FakeBackend::release(const std::string& host) { return change("release " + host); }

void FakeBackend::answer_status(status_info s) {
  std::lock_guard<std::mutex> hold(mtx_);
  status_ = std::move(s);
}

void FakeBackend::answer_list(std::vector<ban_row> rows) {
  std::lock_guard<std::mutex> hold(mtx_);
  rows_ = std::move(rows);
}

void FakeBackend::answer(change_result r) {
  std::lock_guard<std::mutex> hold(mtx_);
  result_ = std::move(r);
}

void FakeBackend::take(std::chrono::milliseconds each) {
  std::lock_guard<std::mutex> hold(mtx_);
  delay_ = each;
}

std::vector<std::string> FakeBackend::calls() const {
  std::lock_guard<std::mutex> hold(mtx_);
  return calls_;
}

void LogLines::add(const std::string& line) {
  std::lock_guard<std::mutex> hold(mtx_);
  lines_.push_back(line);
  grew_.notify_all();
}

bool LogLines::wait_for(const std::string& text) {
  std::unique_lock<std::mutex> hold(mtx_);
  // The condition is tested before the first wait, so a line logged earlier counts too.
  return grew_.wait_for(hold, std::chrono::seconds(10), [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard<std::mutex> hold(mtx_);
  return lines_;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval bound{};
  bound.tv_sec = 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the zeroed array holds, so sun_path always ends in a null
  // byte.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, and callers print the reason connect() failed.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// send() may take only part of the bytes, hence the loop; empty input succeeds without sending.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
// test program.
bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads byte by byte so that nothing past the line feed is consumed and the next call starts at
// the next line.
std::string read_line(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // Errors other than the timeout, such as a reset by a peer that closed with bytes unread,
    // count as end of stream.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<eof>";
    if (n == 0) return line.empty() ? "<eof>" : line;
    if (c == '\n') return line;
    line += c;
  }
}

std::string round_trip(const std::string& path, const std::string& bytes) {
  int fd = connect_to(path);
  if (fd < 0) return "<no connection>";
  // The result is ignored because a server may refuse and close before taking all the bytes, with
  // its reply still there to read.
  send_all(fd, bytes);
  std::string line = read_line(fd);
  ::close(fd);
  return line;
}

bool closed_by_peer(int fd) { return read_line(fd) == "<eof>"; }

// Closing a bound socket does not remove its file, so the path stays behind and a connect to it is
// refused.
void make_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
}

}  // namespace thornwall_tests
