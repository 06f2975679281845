// The command runner: hands one command line to the system shell and collects what the command
// writes to its standard output. Its standard error is not captured and its exit status is not
// used. Keeps no state; any number of threads may run commands at once.
#ifndef THORNWALL_EXEC_HPP
#define THORNWALL_EXEC_HPP

#include <string>

namespace quorvan {

// Runs command through /bin/sh and returns its whole standard output (a zero byte ends the piece
// read with it). Throws a std::string holding "[ERROR] Cant pipe stream in execute command " when
// no pipe to the command can be opened. The pipe is close-on-exec, so commands started at the same
// time on other threads never inherit it.
std::string exec(const std::string& command);

}  // namespace quorvan

#endif  // THORNWALL_EXEC_HPP
