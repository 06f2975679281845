#include "address/address.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace quorvan::address {

namespace {

// Dotted decimal as inet_pton(AF_INET) reads it: four numbers of 0 to 255, no leading zeros, one
// dot between each. Nearly every client address of a log is one: read by hand in one pass, with
// neither a copy nor a call into libc. The text of digits and dots that is no such address is no
// address of either family; any other byte leaves the text to inet_pton.
enum class dotted { address, refused, other };

dotted parse_v4(std::string_view text, ip& out) {
  unsigned value = 0, digits = 0, parts = 0;
  bool fits = text.size() <= 15;
  for (char c : text) {
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d <= 9) {
      fits &= !(digits == 1 && value == 0);  // no leading zero
      value = value * 10 + d;
      fits &= value <= 255;
      ++digits;
    } else if (c == '.') {
      fits &= digits > 0 && parts < 3;
      if (parts < 3) out.bytes[parts] = static_cast<std::uint8_t>(value);
      ++parts;
      value = digits = 0;
    } else {
      return dotted::other;
    }
  }
  if (!fits || digits == 0 || parts != 3) return dotted::refused;
  out.bytes[3] = static_cast<std::uint8_t>(value);
  out.is_v4 = true;
  return dotted::address;
}

}  // namespace

std::optional<ip> parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  {
    ip out;
    const dotted read = parse_v4(text, out);
    if (read == dotted::address) return out;
    if (read == dotted::refused) return std::nullopt;
  }
  // INET6_ADDRSTRLEN covers the longest text of either family; anything longer is not one.
  char buffer[INET6_ADDRSTRLEN];
  // inet_pton stops at a NUL, so "192.0.2.1\0junk" would pass for 192.0.2.1.
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != text.npos) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  ip out;
  if (::inet_pton(AF_INET, buffer, out.bytes.data()) == 1) {
    out.is_v4 = true;
    return out;
  }
  if (::inet_pton(AF_INET6, buffer, out.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes.data(), mapped, sizeof mapped) == 0) {
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::memset(out.bytes.data() + 4, 0, 12);
    out.is_v4 = true;
  }
  return out;
}

static_assert(text_room == INET6_ADDRSTRLEN);

std::string to_text(const ip& address) {
  char text[text_room];
  return std::string(write_text(address, text));
}

std::string_view write_text(const ip& address, char (&text)[text_room]) {
  if (address.is_v4) {
    // Every counted failure is written out here: dotted decimal by hand, since inet_ntop's
    // sprintf costs a third of reading a whole log line.
    char* p = text;
    for (int i = 0; i < 4; ++i) {
      unsigned v = address.bytes[i];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      if (i < 3) *p++ = '.';
    }
    return std::string_view(text, static_cast<std::size_t>(p - text));
  }
  ::inet_ntop(AF_INET6, address.bytes.data(), text, text_room);
  return text;
}

std::optional<std::string> canonical(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  return to_text(*parsed);
}

std::string_view why_not_host(const ip& address) {
  const auto& b = address.bytes;
  if (address.is_v4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "unspecified";
    if ((b[0] & 0xf0) == 0xe0) return "multicast";
    if (b[0] == 0xff && b[1] == 0xff && b[2] == 0xff && b[3] == 0xff) return "broadcast";
    return {};
  }
  if (b[0] == 0xff) return "multicast";
  for (std::uint8_t byte : b) {
    if (byte != 0) return {};
  }
  return "unspecified";
}

}  // namespace quorvan::address
