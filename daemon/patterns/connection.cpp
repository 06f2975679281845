/*
 * Turns a connection into its text key and back. Both forms of key_of write through append_key,
 * and connection_of accepts a key only if writing its result again gives the same text, so a
 * change to the written form must be made in the reading too.
 */
#include "patterns/connection.hpp"

#include <charconv>

namespace quorvan::patterns {

std::string key_of(const connection& c) { return key_of(c, address::to_text(c.client)); }

std::string key_of(const connection& c, std::string_view text) {
  std::string key;
  // The 8 covers two brackets, the colon and a port of up to five digits.
  key.reserve(text.size() + 8);
  append_key(key, c, text);
  return key;
}

void append_key(std::string& out, const connection& c, std::string_view text) {
  if (!c.client.is_v4) out += '[';
  out += text;
  if (!c.client.is_v4) out += ']';
  out += ':';
  char digits[8];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, c.port).ptr);
}

std::optional<connection> connection_of(std::string_view key) {
  const std::size_t colon = key.rfind(':');
  if (colon == key.npos) return std::nullopt;
  std::string_view text = key.substr(0, colon);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const auto client = address::parse(text);
  const std::string_view digits = key.substr(colon + 1);
  connection c;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), c.port);
  if (!client || digits.empty() || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  c.client = *client;
  // Refuses other spellings of a valid connection: port "050000" reads as 50000 but is written
  // back without the zero.
  if (key_of(c) != key) return std::nullopt;
  return c;
}

}  // namespace quorvan::patterns
