#include "sinks/connections.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "address/address.hpp"
#include "address/prefix_set.hpp"

extern char** environ;

namespace quorvan::sinks {
namespace {

// The address or prefix again in canonical text (host bits cleared), or nothing unless the text is
// exactly an address or a prefix; an IPv4-mapped one becomes IPv4.
std::optional<std::string> checked(std::string_view text) {
  const auto p = address::parse_prefix(text);
  if (!p) return std::nullopt;
  return address::to_text(*p);
}

std::string trimmed(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

outcome drop_connections(const std::string& address, const teardown_programs& programs) {
  std::optional<std::string> target = checked(address);
  if (!target) return {false, "not an address or prefix: \"" + address + "\""};

  std::vector<std::string> words{programs.sudo, "-n", programs.conntrack, "-D", "-s", *target};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {false, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return {false, "cannot run " + programs.sudo + ": " + std::strerror(spawned)};
  }

  std::string said;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      if (said.size() < 4096) said.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // conntrack exits 1 when nothing matched: the address had no connection to end.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && said.find(" 0 flow entries have been deleted") != std::string::npos) {
    return {};
  }
  std::string how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return {false, "conntrack -D -s " + *target + " failed (" + how + "): " + trimmed(said)};
}

}  // namespace quorvan::sinks
