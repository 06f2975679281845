// thornwall_follow_latency: how long thornwalld takes, following a file, from the moment the
// failure that reaches the limit is appended to the moment it asks the firewall to ban. It starts
// `thornwalld --dry-run` (the recording firewall: no command runs, no ban list is written) on a
// configuration of its own in a scratch directory, with the daemon's standard error on a pipe,
// and plays the attackers one after the other. An attacker's first failures are appended and
// their "failure of ADDR" lines awaited, and the daemon's reading loop is seen asleep in poll()
// again (/proc/PID/syscall), so that no pump still running picks up the next line; then the
// line that reaches the limit is appended and the clock runs until "would ban ADDR" arrives at
// this end of the pipe. The daemon writes that line right after the firewall was asked, so the
// figure is the daemon's whole path plus the wake-up of the pipe and of this reader. One
// attacker at a time: no batching helps.
//
// The clock starts twice: at the return of the final line's write() and at its call. The woken
// daemon often runs on the writer's CPU before write() has returned, and then the first figure
// is only the pipe's wake-up; the second, which includes the write itself, is the bound from
// above.
//
// Attackers come from 198.18.0.0/15 (set aside for benchmarks) and, every fifth, 2001:db8::/32;
// lines are in syslog form with the current time, or as `sshd -E` writes them (MSG CR LF).
// Before the first attacker, a probe address fails until the daemon is seen reading the file.
//
// Prints "key value" lines (microseconds) for bench/daemon_bench.sh to put in its table.
// Single-threaded; exits 1 with the cause on standard error when the daemon does not start or a
// ban does not come within five seconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
  std::string daemon;
  std::string dir;
  int attackers = 1000;
  int fail_limit = 3;
  bool bare = false;  // lines as `sshd -E FILE` writes them, without the syslog frame
  std::string config_tail;  // appended to the configuration: a [metrics] table, say
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "thornwall_follow_latency: %s\n", text.c_str());
  std::exit(1);
}

std::string os_cause(const std::string& what) { return what + ": " + std::strerror(errno); }

void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) die(os_cause("cannot write " + path));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) die(os_cause("cannot write " + path));
}

std::string attacker(int i) {
  char text[64];
  if (i % 5 == 4) {
    std::snprintf(text, sizeof text, "2001:db8:%x::%x", 0x100 + i / 5000, i % 5000 + 1);
  } else {
    std::snprintf(text, sizeof text, "198.%d.%d.%d", 18 + i / 65536, i / 256 % 256, i % 256);
  }
  return text;
}

// One failed password try of address, as sshd writes it now.
std::string failure_line(const options& opt, const std::string& address, int port) {
  const std::string message =
      "Failed password for root from " + address + " port " + std::to_string(port) + " ssh2";
  if (opt.bare) return message + "\r\n";
  char head[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(head, sizeof head, "%b %e %H:%M:%S bench ", &local);
  return head + ("sshd[" + std::to_string(4000 + port % 30000) + "]: ") + message + "\n";
}

// The daemon's standard error, read line by line.
class daemon_log {
 public:
  explicit daemon_log(int fd) : fd_(fd) {}

  // Waits until a line satisfying wanted arrives, passing over the others; false when none does
  // within timeout or the pipe closes. arrived is when the read() that brought it returned.
  template <class predicate>
  bool wait_for(predicate wanted, std::chrono::milliseconds timeout,
                clock_type::time_point& arrived) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
      while (!lines_.empty()) {
        arrived_line line = std::move(lines_.front());
        lines_.pop_front();
        remember(line.text);
        if (wanted(line.text)) {
          arrived = line.at;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - clock_type::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char buffer[64 * 1024];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      const auto at = clock_type::now();
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
          lines_.push_back({std::move(partial_), at});
          partial_.clear();
        } else {
          partial_ += buffer[i];
        }
      }
    }
  }

  // The last lines read, for a report of what went wrong.
  std::string tail() const {
    std::string text;
    for (const auto& line : last_) text += "  " + line + "\n";
    return text;
  }

 private:
  struct arrived_line {
    std::string text;
    clock_type::time_point at;
  };
  void remember(const std::string& text) {
    last_.push_back(text);
    if (last_.size() > 8) last_.pop_front();
  }

  int fd_;
  std::string partial_;
  std::deque<arrived_line> lines_;
  std::deque<std::string> last_;
};

// Waits until the daemon's reading loop (its main thread) sleeps in poll(), so that the next
// line finds it idle and not still finishing the pump that read the one before. False when
// /proc does not show it (then lines follow without that wait).
bool wait_idle(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto deadline = clock_type::now() + timeout;
  do {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = "";
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    const long number = std::strtol(text, nullptr, 10);
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    if (text[0] != 'r' && number == SYS_ppoll) return true;
  } while (clock_type::now() < deadline);
  return false;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

double percentile(std::vector<double> sorted, double share) {
  // Nearest rank: the smallest value with at least share of the samples at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

options parse(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + arg);
      return argv[++i];
    };
    if (arg == "--daemon") {
      opt.daemon = value();
    } else if (arg == "--dir") {
      opt.dir = value();
    } else if (arg == "--attackers") {
      opt.attackers = std::atoi(value().c_str());
    } else if (arg == "--fail-limit") {
      opt.fail_limit = std::atoi(value().c_str());
    } else if (arg == "--config-tail") {
      opt.config_tail = value();
    } else if (arg == "--form") {
      const std::string form = value();
      if (form != "syslog" && form != "bare") die("--form is syslog or bare");
      opt.bare = form == "bare";
    } else {
      std::fprintf(stderr,
                   "usage: thornwall_follow_latency --daemon THORNWALLD --dir SCRATCH "
                   "[--attackers N] [--fail-limit N] [--form syslog|bare] [--config-tail TOML]\n");
      std::exit(2);
    }
  }
  if (opt.daemon.empty() || opt.dir.empty()) die("--daemon and --dir are needed");
  if (opt.attackers < 1 || opt.attackers > 100000) die("--attackers is 1 to 100000");
  if (opt.fail_limit < 2 || opt.fail_limit > 100) die("--fail-limit is 2 to 100");
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const options opt = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string run = opt.dir + "/run";
  ::mkdir(opt.dir.c_str(), 0755);
  ::mkdir(run.c_str(), 0755);
  if (::chmod(run.c_str(), 0755) != 0) die(os_cause("cannot chmod " + run));
  const std::string log_path = opt.dir + "/auth.log";
  const std::string config_path = opt.dir + "/thornwall.toml";
  write_file(log_path, "");
  write_file(config_path,
             "ban_minutes = 60\nwindow_minutes = 10\nfail_limit = " +
                 std::to_string(opt.fail_limit) + "\nban_list = \"" + opt.dir +
                 "/thornwall.db\"\nstate_dir = \"" + opt.dir +
                 "/state\"\nwhitelist = [\"127.0.0.1\", \"::1\"]\ncontrol_socket = \"" + run +
                 "/control.sock\"\n\n[[watch]]\nservice = \"sshd\"\nfile = \"" + log_path +
                 "\"\n" + opt.config_tail + "\n");
  ::mkdir((opt.dir + "/state").c_str(), 0755);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die(os_cause("pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) die(os_cause("fork"));
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execl(opt.daemon.c_str(), opt.daemon.c_str(), "--dry-run", "--config",
            config_path.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot run %s: %s\n", opt.daemon.c_str(), std::strerror(errno));
    _exit(127);
  }
  ::close(pipe_fds[1]);
  daemon_log from_daemon(pipe_fds[0]);
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  clock_type::time_point arrived;
  auto running = [](const std::string& line) { return starts_with(line, "dry run: thornwalld"); };
  if (!from_daemon.wait_for(running, std::chrono::seconds(10), arrived)) {
    stop();
    die("the daemon did not start; its last lines:\n" + from_daemon.tail());
  }

  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log_fd < 0) die(os_cause("cannot open " + log_path));
  auto append = [&](const std::string& text) {
    if (::write(log_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      stop();
      die(os_cause("cannot append to " + log_path));
    }
  };
  constexpr auto bound = std::chrono::seconds(5);
  // The daemon opens the file at its first pump, just after it says it runs, and starts at the
  // end: a line appended before that is never read. A probe address fails until it is heard
  // (twice at most before the answer comes, below the limit).
  const std::string probe = attacker(opt.attackers + 1);
  auto probe_heard = [&](const std::string& line) {
    return starts_with(line, "failure of " + probe + " (");
  };
  for (int tries = 0;; ++tries) {
    if (tries == 50) {
      stop();
      die("the daemon does not read " + log_path + "; its last lines:\n" + from_daemon.tail());
    }
    append(failure_line(opt, probe, 1000 + tries));
    if (from_daemon.wait_for(probe_heard, std::chrono::milliseconds(100), arrived)) break;
  }
  bool idle_unseen = false;  // /proc did not show the daemon waiting before some final line
  std::vector<double> micros;     // from the return of the final line's write()
  std::vector<double> from_call;  // from its call: the daemon may run before write() returns
  micros.reserve(static_cast<std::size_t>(opt.attackers));
  from_call.reserve(static_cast<std::size_t>(opt.attackers));
  for (int i = 0; i < opt.attackers; ++i) {
    const std::string address = attacker(i);
    for (int k = 1; k < opt.fail_limit; ++k) {
      append(failure_line(opt, address, 40000 + i * 7 + k));
      // The daemon takes it in and goes back to waiting before the next line comes.
      const std::string heard = "failure of " + address + " (";
      auto counted = [&](const std::string& line) { return starts_with(line, heard); };
      if (!from_daemon.wait_for(counted, bound, arrived)) {
        stop();
        die("no \"" + heard + "...\" from the daemon; its last lines:\n" + from_daemon.tail());
      }
    }
    const std::string last = failure_line(opt, address, 40000 + i * 7 + opt.fail_limit);
    if (!wait_idle(pid, bound)) idle_unseen = true;
    const auto writing = clock_type::now();
    append(last);
    const auto written = clock_type::now();
    const std::string ban = "would ban " + address;
    // "would ban ADDR for N min": the address whole, not one it begins another's.
    auto banned = [&](const std::string& line) { return line == ban || starts_with(line, ban + " "); };
    if (!from_daemon.wait_for(banned, bound, arrived)) {
      stop();
      die("no \"would ban " + address + "\" within 5 s; the daemon's last lines:\n" +
          from_daemon.tail());
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrived - written).count());
    from_call.push_back(std::chrono::duration<double, std::micro>(arrived - writing).count());
  }
  stop();
  ::close(log_fd);

  std::sort(micros.begin(), micros.end());
  std::sort(from_call.begin(), from_call.end());
  std::printf("attackers %d\nmedian_us %.1f\np99_us %.1f\nmax_us %.1f\nmin_us %.1f\n",
              opt.attackers, percentile(micros, 0.5), percentile(micros, 0.99), micros.back(),
              micros.front());
  std::printf("call_median_us %.1f\ncall_p99_us %.1f\ncall_max_us %.1f\n",
              percentile(from_call, 0.5), percentile(from_call, 0.99), from_call.back());
  std::printf("idle_before_last_line %s\n", idle_unseen ? "not always seen" : "always");
  return 0;
}
