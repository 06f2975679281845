// Test support: a server on a unix socket of the test's own that speaks just enough of Redis's
// protocol to be connected to (PING, AUTH, host_name's claim), and then answers as a broken or
// hostile Redis would: the one thing each case needs, on every connection. It notes when each
// connection came, so that a test can see the client's pause between attempts grow.
#ifndef THORNWALL_TESTS_SHARE_HOSTILE_SERVER_HPP
#define THORNWALL_TESTS_SHARE_HOSTILE_SERVER_HPP

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_sudo.hpp"

namespace thornwall_tests {

class hostile_server {
 public:
  enum class answer {
    huge_array,       // the first command after the claim: an array of 50M empty strings
    huge_bulk,        // the first command after the claim: a bulk string of 500 MB
    endless_cursor,   // every ZSCAN: a cursor that never comes back to 0, and an empty page
    garbage,          // the first command after the claim: no reply of the protocol at all
    acl_denial,       // the first command after the claim: NOPERM, as redis-server 7 says it
  };

  explicit hostile_server(answer how);
  ~hostile_server();
  hostile_server(const hostile_server&) = delete;
  hostile_server& operator=(const hostile_server&) = delete;

  const std::string& address() const { return socket_; }
  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> connections() const;

 private:
  void accept_loop();
  void serve(int fd);

  answer how_;
  TempDir dir_;
  std::string socket_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;  // guarded by mutex_
  std::vector<int> open_;                                        // guarded by mutex_
  std::vector<std::thread> servers_;                             // the accepting thread's
  std::thread acceptor_;
};

// This process's resident memory in bytes, from /proc/self/status.
long long resident_bytes();

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_SHARE_HOSTILE_SERVER_HPP
