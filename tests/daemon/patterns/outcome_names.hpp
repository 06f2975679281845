// The pattern tests' words for a recogniser's outcome, so that a failed check names it.
#ifndef THORNWALL_TESTS_PATTERNS_OUTCOME_NAMES_HPP
#define THORNWALL_TESTS_PATTERNS_OUTCOME_NAMES_HPP

#include "patterns/recogniser.hpp"

namespace thornwall_tests {

inline const char* name_of(quorvan::patterns::outcome o) {
  using quorvan::patterns::outcome;
  switch (o) {
    case outcome::not_service:
      return "not_service";
    case outcome::benign:
      return "benign";
    case outcome::duplicate:
      return "duplicate";
    case outcome::counted:
      return "counted";
    case outcome::unmatched:
      return "unmatched";
  }
  return "?";
}

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_PATTERNS_OUTCOME_NAMES_HPP
