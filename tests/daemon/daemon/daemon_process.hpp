// A thornwalld (or thornwallctl) run as a child process for a test: its standard error goes to a
// file the test reads back, and waits are bounded polls of that file, never guessed sleeps.
#ifndef THORNWALL_TESTS_DAEMON_DAEMON_PROCESS_HPP
#define THORNWALL_TESTS_DAEMON_DAEMON_PROCESS_HPP

#include <chrono>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace thornwall_tests {

class daemon_process {
 public:
  // Starts program with args; its standard error (and output) goes to log_path, appended.
  daemon_process(const std::string& program, std::vector<std::string> args, std::string log_path);
  ~daemon_process();  // SIGKILL when still running
  daemon_process(const daemon_process&) = delete;
  daemon_process& operator=(const daemon_process&) = delete;

  // True once the log holds text (count times), within timeout.
  bool wait_for(const std::string& text, int count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string log() const;
  // Sends signal and waits for the exit; the exit status, or -1 when it did not end in time.
  int stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

// How many times text occurs in haystack.
int occurrences(const std::string& haystack, const std::string& text);

// sshd's failed password of address in rsyslog's high-precision form, at time t.
std::string failed_at(const std::string& address, std::time_t t, int port = 40000);
// The clock's time now in strftime's format (local time), as a syslog line's stamp.
std::string stamp_now(const char* format);

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_DAEMON_DAEMON_PROCESS_HPP
