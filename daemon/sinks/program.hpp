// A firewall's helper program run by argument vector (posix_spawnp, never a shell), its standard
// output and error read together. A plain function without state; any thread may call it, and
// it blocks until the program exits.
#ifndef THORNWALL_DAEMON_SINKS_PROGRAM_HPP
#define THORNWALL_DAEMON_SINKS_PROGRAM_HPP

#include <string>
#include <vector>

#include "result.hpp"

namespace quorvan::sinks {

struct ran {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exited: its exit status; else the signal
  std::string said;     // what it wrote, standard output and error as they came (the first 4 KiB)
  // "exit 1" or "signal 9", for a cause.
  std::string how() const { return (exited ? "exit " : "signal ") + std::to_string(code); }
};

// Runs words[0] (found on PATH) with words as its arguments, standard input from /dev/null.
// Fails only when it cannot be started, saying why.
result<ran> run_program(std::vector<std::string> words);

// Text as a log line can carry it: line feeds folded, trailing blanks dropped.
std::string one_line(std::string text);

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_PROGRAM_HPP
