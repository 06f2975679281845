/*
 * Decides whether a message reads like a failure that names an address: it must hold one of a list
 * of failure words and a token that address::parse accepts. The cheaper word scan runs first, and
 * tokens are cut and parsed only when it hits.
 */
#include "patterns/suspicious.hpp"

#include <cstring>

#include "address/address.hpp"

namespace quorvan::patterns {

namespace {

constexpr std::string_view words[] = {
    "fail",    "invalid",   "illegal", "error",       "refused",     "denied",        "disconnect",
    "timeout", "timed out", "fatal",   "not allowed", "unable",      "too many",      "break-in",
    "attack",  "bad ",      "reset",   "unknown",     "no matching", "not permitted",
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool says_failure(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char first = lower(text[at]);
    for (std::string_view word : words) {
      if (word[0] != first || text.size() - at < word.size()) continue;
      std::size_t i = 1;
      while (i < word.size() && lower(text[at + i]) == word[i]) ++i;
      if (i == word.size()) return true;
    }
  }
  return false;
}

// strchr() also finds the terminating null of its list, so a null byte in the text would pass as a
// separator without the second test.
bool separator(char c) { return std::strchr(" =,[]()<>\"'\t", c) != nullptr && c != '\0'; }

bool names_address(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && separator(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !separator(text[end])) ++end;
    std::string_view token = text.substr(at, end - at);
    at = end;
    if (token.size() < 2 || token.size() > 50 || token.find_first_of(".:") == token.npos) continue;
    if (address::parse(token)) return true;
    // An address that ends a sentence or a field: "from 192.0.2.7." or "192.0.2.7:".
    while (!token.empty() && (token.back() == '.' || token.back() == ':')) {
      // Marks come off one at a time with a parse after each, so colons that belong to an IPv6
      // address are not stripped needlessly.
      token.remove_suffix(1);
      if (address::parse(token)) return true;
    }
  }
  return false;
}

}  // namespace

bool looks_like_attack(std::string_view message) {
  return says_failure(message) && names_address(message);
}

}  // namespace quorvan::patterns
