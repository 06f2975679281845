/*
 * Checks how the metrics settings are read and judged. parse_listen turns one string into an
 * address and port or a socket path; parse does the same for a whole TOML table and adds a message
 * with file, line and key for each problem; check then looks at the machine itself, here for the
 * textfile's folder.
 */
#include "metrics/options.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "metrics/table.hpp"

namespace quorvan::metrics {
namespace {

TEST(MetricsOptions, ListenTakesANumericAddressAndPortOrAnAbsolutePath) {
  struct row {
    const char* text;
    bool ok;
    listen_at want;
  };
  // Port 0 in the wanted value stands for a path. The rows try both edges of the port range: 1 is
  // taken, 0 and 65536 are refused.
  const row cases[] = {
      {"127.0.0.1:9469", true, {"127.0.0.1", 9469}},
      {"[::1]:9469", true, {"::1", 9469}},
      {"0.0.0.0:1", true, {"0.0.0.0", 1}},
      {"/run/thornwall/metrics.sock", true, {"/run/thornwall/metrics.sock", 0}},
      {"localhost:9469", false, {}},  // no names: nothing is resolved
      {"::1:9469", false, {}},        // IPv6 only in brackets
      {"127.0.0.1:0", false, {}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:9x", false, {}},
      {"127.0.0.1", false, {}},
      {"metrics.sock", false, {}},
      {"", false, {}},
  };
  for (const row& c : cases) {
    const auto got = parse_listen(c.text);
    // An assertion and not an expectation, since the lines below read the value and there is none
    // after a refusal.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.text << ": " << (got ? "" : got.cause());
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
      // The text must come back as it was written, which for IPv6 means that the brackets return.
      EXPECT_EQ(got->text(), c.text);
    }
  }
}

TEST(MetricsOptions, TheTableSaysWhereEachProblemIs) {
  struct row {
    const char* toml;
    const char* problem;  // "" when it parses
  };
  const row cases[] = {
      {"listen = \"127.0.0.1:9469\"\ntextfile = \"/var/lib/node/thornwall.prom\"", ""},
      {"listen = 9469", "f.toml:1: metrics.listen: expected a string"},
      {"listen = \"nowhere\"", "f.toml:1: metrics.listen: expected ADDRESS:PORT"},
      {"textfile = \"thornwall.prom\"", "f.toml:1: metrics.textfile: expected an absolute path"},
      {"\nport = 1", "f.toml:2: metrics.port: unknown key"},
  };
  for (const row& c : cases) {
    std::vector<std::string> problems;
    const auto table = toml::parse(c.toml);
    const auto got = parse(table, "f.toml", problems);
    if (*c.problem == '\0') {
      EXPECT_TRUE(got && problems.empty()) << c.toml;
      continue;
    }
    EXPECT_FALSE(got) << c.toml;
    ASSERT_EQ(problems.size(), 1u) << c.toml;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
  }
}

TEST(MetricsOptions, CheckFindsATextfileWithoutItsFolder) {
  options o;
  o.origin = "f.toml:3";
  o.textfile = "/tmp/surely-no-such-folder-of-thornwall/t.prom";
  const auto problems = check(o);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind("f.toml:3: metrics.textfile: cannot reach", 0), 0u) << problems[0];
  // The file itself need not exist; its folder is enough.
  o.textfile = "/tmp/t.prom";
  EXPECT_TRUE(check(o).empty());
}

}  // namespace
}  // namespace quorvan::metrics
