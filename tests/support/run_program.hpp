// Test support: a program run to its end as a test's child, with what it wrote on each stream.
#ifndef THORNWALL_TESTS_RUN_PROGRAM_HPP
#define THORNWALL_TESTS_RUN_PROGRAM_HPP

#include <string>
#include <vector>

namespace thornwall_tests {

struct program_result {
  int code = -1;         // the exit status; 128 + the signal that ended it; -1: it never started
  std::string out, err;  // its standard output and standard error
};

// Runs program with args in this process's environment, each "NAME=VALUE" of env taking the
// place of a variable of that name (TZ=UTC, say, so that local times are known to the test).
program_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_RUN_PROGRAM_HPP
