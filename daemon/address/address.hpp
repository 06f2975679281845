// Client addresses as the daemon takes them in: text from a log line, the configuration or a
// control request is parsed as an IPv4 or IPv6 address and handed on only in one canonical text,
// so that every spelling of one address is one attacker and nothing else ever reaches the engine.
// Plain functions without state; any thread may call them.
#ifndef THORNWALL_DAEMON_ADDRESS_ADDRESS_HPP
#define THORNWALL_DAEMON_ADDRESS_ADDRESS_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::address {

// An address in network byte order. IPv4 addresses, also those written as IPv4-mapped IPv6
// ("::ffff:192.0.2.1"), are kept as IPv4: is_v4 with the four bytes first.
struct ip {
  bool is_v4 = false;
  std::array<std::uint8_t, 16> bytes{};
  int bits() const { return is_v4 ? 32 : 128; }
};

// Parses address text (no prefix length, no zone, no brackets, no blanks). Empty on anything
// else.
std::optional<ip> parse(std::string_view text);

// The canonical text: IPv4 dotted decimal, IPv6 in lower case and its shortest form.
std::string to_text(const ip& address);
// The same written into text, for a caller that keeps no string of it.
constexpr std::size_t text_room = 46;  // INET6_ADDRSTRLEN
std::string_view write_text(const ip& address, char (&text)[text_room]);

// parse() then to_text(): "2001:DB8:0::1" -> "2001:db8::1", "::ffff:192.0.2.7" -> "192.0.2.7".
std::optional<std::string> canonical(std::string_view text);

// Why address stands for no single host, so that no line of it is counted and no ban of it is
// made: "unspecified" (0.0.0.0, ::), "multicast" (224.0.0.0/4, ff00::/8) or "broadcast"
// (255.255.255.255); empty for a host. Loopback is a host: a local client (a proxy, a test) is a
// real sender, and an admin who trusts it whitelists it.
std::string_view why_not_host(const ip& address);

}  // namespace quorvan::address

#endif  // THORNWALL_DAEMON_ADDRESS_ADDRESS_HPP
