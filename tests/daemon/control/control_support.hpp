// Test support for the control socket: a stand-in daemon behind the server that records each
// call and answers as the case sets, a log that a test can wait on, and a bare client that
// speaks raw bytes to the socket, so that a test can send what thornwallctl never would.
#ifndef THORNWALL_TESTS_DAEMON_CONTROL_SUPPORT_HPP
#define THORNWALL_TESTS_DAEMON_CONTROL_SUPPORT_HPP

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "control/server.hpp"

namespace thornwall_tests {

// Every member may be called from any thread; all state is guarded by mtx_.
class FakeBackend : public quorvan::control::backend {
 public:
  quorvan::control::status_info status() override;
  std::vector<quorvan::control::ban_row> list() override;
  quorvan::control::change_result ban(const std::string& address) override;
  quorvan::control::change_result unban(const std::string& address) override;
  quorvan::control::change_result forget(const std::string& address) override;
  quorvan::control::change_result unban_everywhere(const std::string& address) override;
  quorvan::control::change_result release(const std::string& host) override;

  void answer_status(quorvan::control::status_info s);
  void answer_list(std::vector<quorvan::control::ban_row> rows);
  // What ban, unban, forget, unban_everywhere and release answer (default ok).
  void answer(quorvan::control::change_result r);
  // How long each call takes, standing in for a firewall command.
  void take(std::chrono::milliseconds each);
  // Each call as "status", "list", "VERB ADDRESS" ("unban --everywhere ADDRESS") or
  // "release HOST", in order.
  std::vector<std::string> calls() const;

 private:
  quorvan::control::change_result change(const std::string& call);

  mutable std::mutex mtx_;
  quorvan::control::status_info status_;             // guarded by mtx_
  std::vector<quorvan::control::ban_row> rows_;      // guarded by mtx_
  quorvan::control::change_result result_ = quorvan::control::done();                  // guarded by mtx_
  std::chrono::milliseconds delay_{0};               // guarded by mtx_
  std::vector<std::string> calls_;                   // guarded by mtx_
};

// The server's log lines; any thread.
class LogLines {
 public:
  void add(const std::string& line);
  // True once a line containing text has been logged; waits up to 10 s for it.
  bool wait_for(const std::string& text);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mtx_;
  std::condition_variable grew_;
  std::vector<std::string> lines_;  // guarded by mtx_
};

// A connected stream socket to path, -1 when connect() fails (errno kept). Reads on it wait at
// most 10 s, so a test that goes wrong fails instead of hanging.
int connect_to(const std::string& path);
bool send_all(int fd, const std::string& bytes);
// The next line from fd without its line feed; "<eof>" at end of stream, "<timeout>" after 10 s.
std::string read_line(int fd);
// Connects, sends bytes, returns the first reply line (or "<no connection>").
std::string round_trip(const std::string& path, const std::string& bytes);
// True when the peer has closed fd (end of stream within 10 s, nothing more to read).
bool closed_by_peer(int fd);

// A Unix socket file at path with nobody listening: what a crashed daemon leaves.
void make_stale_socket(const std::string& path);

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_DAEMON_CONTROL_SUPPORT_HPP
