// The one check on address text before it reaches a command line or the ban list.
#ifndef THORNWALL_ADDRESS_TEXT_HPP
#define THORNWALL_ADDRESS_TEXT_HPP

#include <cstddef>
#include <string>

namespace quorvan {

// The longest text of an IPv6 address (45 characters, as in "ffff:...:255.255.255.255") with a
// prefix length ("/128") after it.
inline constexpr std::size_t max_address_text = 49;

// True when address is 1 to max_address_text characters, each a decimal digit, a to f, A to F,
// ".", ":" or "/": IPv4 and IPv6 addresses and prefixes, and nothing a shell would act on.
bool is_address_text(const std::string& address);

}  // namespace quorvan

#endif  // THORNWALL_ADDRESS_TEXT_HPP
