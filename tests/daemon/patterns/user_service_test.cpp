/*
 * Checks how host patterns written by a user become a recogniser, and how that recogniser is found
 * by service name beside the built-in ones. Patterns are compiled first; only a compile that
 * yields a value is turned into a recogniser, which then classifies messages one at a time. The
 * last test goes through the catalogue instead, where one list of problems gathers what the failed
 * lookups report.
 */
#include "patterns/user_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patterns/patterns.hpp"

namespace {

using quorvan::config::service;
using quorvan::patterns::outcome;
using quorvan::patterns::user_service;

// Ends every line with a newline, so an empty list gives an empty string and a whole list can be
// compared as one text, order and count included.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(UserService, BadPatternsAreRefusedWithOneLineEach) {
  // One bad pattern refuses the whole service, and the number in a problem is the pattern's place
  // counted from 1. In the last case patterns 1 and 2 are bad and 3 is good: two problems, still
  // no value.
  struct {
    std::vector<std::string> patterns;
    std::vector<std::string> problems;  // each must start so
  } cases[] = {
      {{}, {"service web: no patterns"}},
      {{"login failed"}, {"service web: pattern 1: missing <HOST>"}},
      {{"from <HOST>", "<HOST> and <HOST>"}, {"service web: pattern 2: more than one <HOST>"}},
      {{"(from <HOST>"}, {"service web: pattern 1: missing )"}},
      {{"x{2,1} <HOST>", "nothing here", "ok <HOST>"},
       {"service web: pattern 1: invalid repetition size", "service web: pattern 2: missing"}},
  };
  for (const auto& c : cases) {
    const auto compiled = user_service::compile("web", c.patterns);
    EXPECT_FALSE(compiled.value) << joined(c.patterns);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(compiled.problems.size(), c.problems.size()) << joined(compiled.problems);
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      EXPECT_TRUE(compiled.problems[i].starts_with(c.problems[i]))
          << compiled.problems[i] << " should start with " << c.problems[i];
    }
  }
}

TEST(UserService, AMatchCountsTheCanonicalAddressOfHost) {
  const auto compiled = user_service::compile(
      "web", {"^auth failure from <HOST>$", R"re((GET|POST) (\S+) 401 client=<HOST>\b)re"});
  ASSERT_TRUE(compiled.value) << joined(compiled.problems);
  auto r = user_service::make_recogniser(compiled.value);
  EXPECT_EQ(r->service(), "web");
  // Address and pattern are filled only for counted messages. The last message is given its
  // length, 28, to keep the NUL after its 27 visible characters; without it, it would equal the
  // first, counted case.
  struct {
    std::string message;
    outcome what;
    std::string address, pattern;
  } cases[] = {
      {"auth failure from 192.0.2.7", outcome::counted, "192.0.2.7", "web-1"},
      {"auth failure from 2001:DB8:0::1", outcome::counted, "2001:db8::1", "web-1"},
      {"auth failure from ::ffff:192.0.2.7", outcome::counted, "192.0.2.7", "web-1"},
      {"POST /login 401 client=198.51.100.4 ua=x", outcome::counted, "198.51.100.4", "web-2"},
      {"GET /a 401 client=2001:db8::2", outcome::counted, "2001:db8::2", "web-2"},
      // Text in <HOST>'s place that is no address counts nothing.
      {"auth failure from 999.1.1.1", outcome::unmatched, "", ""},
      {"auth failure from 1:2:3:4:5:6:7:8:9", outcome::unmatched, "", ""},
      {"auth failure from host.example", outcome::benign, "", ""},
      // Nor does an address of no one host.
      {"auth failure from 0.0.0.0", outcome::unmatched, "", ""},
      {"auth failure from ff02::1", outcome::unmatched, "", ""},
      // No pattern matches, but it looks like a failure: shown as unmatched, never counted.
      {"auth failure from 192.0.2.7 extra", outcome::unmatched, "", ""},
      {"GET /a 200 client=192.0.2.7", outcome::benign, "", ""},
      {std::string(1 << 20, 'x'), outcome::benign, "", ""},
      {std::string("auth failure from 192.0.2.7\0", 28), outcome::benign, "", ""},
  };
  for (const auto& c : cases) {
    // The program name differs from the service name "web", and matches are expected all the same.
    const auto m = r->classify("nginx", c.message);
    // Cut to 60 characters so that a failure doesn't print the message of 1,048,576 characters.
    EXPECT_EQ(m.what, c.what) << c.message.substr(0, 60);
    EXPECT_EQ(m.address, c.address) << c.message.substr(0, 60);
    EXPECT_EQ(m.pattern, c.pattern) << c.message.substr(0, 60);
  }
}

TEST(Catalog, ServicesAreFoundByNameBuiltInOrConfigured) {
  EXPECT_TRUE(quorvan::patterns::is_builtin("sshd"));
  EXPECT_FALSE(quorvan::patterns::is_builtin("web"));
  EXPECT_FALSE(quorvan::patterns::is_builtin("SSHD"));

  const std::vector<service> services = {
      {"web", {"denied for <HOST>"}, "t.toml:9"},
      {"broken", {"no host here"}, "t.toml:12"},
  };
  // Shared by all the lookups below: it must still be empty after the two good ones, though
  // "broken" is already in the list of services, and then holds the two failures in call order.
  std::vector<std::string> problems;
  auto sshd = quorvan::patterns::make_recogniser("sshd", services, problems);
  ASSERT_TRUE(sshd);
  EXPECT_EQ(sshd->classify("sshd", "Invalid user a from 192.0.2.7 port 1").what,
            outcome::duplicate);
  auto web = quorvan::patterns::make_recogniser("web", services, problems);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->classify("", "denied for 192.0.2.7").address, "192.0.2.7");
  EXPECT_TRUE(problems.empty()) << joined(problems);

  EXPECT_FALSE(quorvan::patterns::make_recogniser("broken", services, problems));
  EXPECT_FALSE(quorvan::patterns::make_recogniser("ftp", services, problems));
  EXPECT_EQ(joined(problems), "service broken: pattern 1: missing <HOST>\nunknown service ftp\n");

  // The name shown here, "web-1", is the one a match reports as its pattern.
  EXPECT_EQ(joined(quorvan::patterns::describe("web", services)),
            "web-1: denied for <HOST> (counts each match)\n");
  EXPECT_NE(joined(quorvan::patterns::describe("sshd", services)).find("sshd-failed-password"),
            std::string::npos);
  EXPECT_TRUE(quorvan::patterns::describe("ftp", services).empty());
}

}  // namespace
