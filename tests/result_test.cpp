/*
 * Checks that a result converts from either a value or a failed status, and that context added to
 * a failure precedes its cause.
 */
#include "result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvan {
namespace {

result<int> port_of(const std::string& text) {
  if (text.empty()) return status::failed("no port");
  return std::stoi(text);
}

TEST(Result, CarriesAValueOrTheCauseOfItsFailure) {
  const result<int> good = port_of("6379");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 6379);
  EXPECT_EQ(good.cause(), "");

  const result<int> bad = port_of("");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.cause(), "no port");
  EXPECT_EQ(bad.failure().within("listen").cause(), "listen: no port");
}

TEST(Result, AFailureWithoutACauseStillFailsAndSaysSo) {
  // An ok status brings no value, so the result must count as failed and supply its own cause.
  const result<std::string> r{status::ok()};
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.cause().empty());
}

TEST(Result, AStatusSaysWhatWasBeingDoneAndWhatTheSystemAnswered) {
  EXPECT_TRUE(status::ok());
  EXPECT_TRUE(status::ok().within("anything"));
  const status s = status::from_errno("cannot open /x", ENOENT);
  EXPECT_FALSE(s);
  // The part after the colon is the C library's text for ENOENT.
  EXPECT_EQ(s.cause(), "cannot open /x: No such file or directory");
}

TEST(Result, AMoveOnlyValueIsMovedOut) {
  result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // Dereferencing an rvalue lets the unique_ptr move out; it cannot be copied.
  std::unique_ptr<int> taken = *std::move(r);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace quorvan
