/*
 * Runs a shell command and gathers its output through a pipe until end of file.
 */
#include "exec.hpp"

#include <cstdio>

namespace quorvan {

std::string exec(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) {
    throw std::string("[ERROR] Cant pipe stream in execute command ");
  }
  std::string output;
  char buffer[200];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  // Also waits for the command to exit.
  pclose(pipe);
  return output;
}

}  // namespace quorvan
