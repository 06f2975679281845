/*
 * Starts a program with posix_spawnp, collects its output through one pipe and reaps it;
 * one_line() flattens such text for a log line. The order matters: spawn, close the write end,
 * read to the end, then wait.
 */
#include "sinks/program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorvan::sinks {

result<ran> run_program(std::vector<std::string> words) {
  if (words.empty()) return status::failed("no program to run");
  std::vector<char*> argv;
  // argv borrows the strings' own buffers, so words must stay unchanged until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return status::from_errno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held its own write end open, read() below would never report the end of the
  // output.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return status::from_errno("cannot run " + words[0], spawned);
  }

  ran out;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Past 4096 bytes the loop still reads but drops what comes, so the program cannot block on
      // a full pipe.
      if (out.said.size() < 4096) out.said.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  out.exited = WIFEXITED(wait_status);
  out.code = out.exited ? WEXITSTATUS(wait_status) : (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
  return out;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace quorvan::sinks
