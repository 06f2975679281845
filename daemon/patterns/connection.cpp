#include "patterns/connection.hpp"

#include <charconv>

namespace quorvan::patterns {

std::string key_of(const connection& c) {
  const std::string text = address::to_text(c.client);
  const std::string port = std::to_string(c.port);
  return c.client.is_v4 ? text + ":" + port : "[" + text + "]:" + port;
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
  if (key_of(c) != key) return std::nullopt;
  return c;
}

}  // namespace quorvan::patterns
