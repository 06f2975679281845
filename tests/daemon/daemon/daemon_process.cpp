/*
 * Runs a program as a child whose output lands in a log file, and builds the log lines that tests
 * feed it. The constructor opens the log and forks; from then on the file is the only channel
 * back, so wait_for rereads it whole on each poll. The pid is the shared state: it stays positive
 * until stop has reaped the child, and the destructor kills and reaps whatever is left.
 */
#include "daemon_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/fake_sudo.hpp"

namespace thornwall_tests {

namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& args, int out_fd) {
  // Filled before the fork, so the child only has to redirect, unblock signals and exec; the
  // pointers borrow from program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    // The test runner may block signals; the child must see them as a service manager's would.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::string failed_at(const std::string& address, std::time_t t, int port) {
  char stamp[40];
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The literal +00:00 holds because gmtime_r gives UTC: t = 0 yields
  // 1970-01-01T00:00:00.000000+00:00.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000000+00:00", &tm);
  return std::string(stamp) + " host sshd[4242]: Failed password for root from " + address +
         " port " + std::to_string(port) + " ssh2\n";
}

std::string stamp_now(const char* format) {
  char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, format, &tm);
  return stamp;
}

int occurrences(const std::string& haystack, const std::string& text) {
  int n = 0;
  // Resuming one character on counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
  return n;
}

daemon_process::daemon_process(const std::string& program, std::vector<std::string> args,
                               std::string log_path)
    : log_path_(std::move(log_path)) {
  // Close-on-exec drops this descriptor in the child, while the dup2 copies on 1 and 2 stay open.
  const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = spawn(program, args, fd);
  ::close(fd);
}

daemon_process::~daemon_process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string daemon_process::log() const { return read_file(log_path_); }

bool daemon_process::wait_for(const std::string& text, int count,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts over the whole log, so count is a total since the file began, not since this call.
  while (occurrences(log(), text) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int daemon_process::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // On a timeout pid_ is kept, so the destructor still kills and reaps the child.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once reaped, the pid may be reused by the system; clearing it keeps the destructor from
  // signalling another process.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal follows the shell's convention: SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace thornwall_tests
