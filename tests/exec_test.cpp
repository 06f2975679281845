#include "exec.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using quorvan::exec;

TEST(Exec, ReturnsTheWholeStandardOutput) {
  struct Case {
    const char* command;
    std::string output;
  } cases[] = {
      {"printf 'Rule added\\n'", "Rule added\n"},
      {"printf 'one\\ntwo\\nthree'", "one\ntwo\nthree"},
      {"true", ""},
      {"echo kept; echo dropped >&2", "kept\n"},            // standard error is not captured
      {"printf 'a\\000b\\nc\\n'", "ac\n"},                   // a zero byte ends its piece
      {"exit 3", ""},                                        // exit status is not used
      {"no-such-command-anywhere 2>/dev/null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec(c.command), c.output) << c.command;
}

TEST(Exec, CollectsLinesLongerThanOneRead) {
  const std::string line(1000, 'x');
  EXPECT_EQ(exec("printf '%s\\n%s\\n' " + line + " " + line), line + "\n" + line + "\n");
}

}  // namespace
