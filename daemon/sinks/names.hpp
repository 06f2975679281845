// The names `firewall = "..."` may give, for the configuration to check without the firewalls
// themselves (sinks/registry.hpp has a row for each).
#ifndef THORNWALL_DAEMON_SINKS_NAMES_HPP
#define THORNWALL_DAEMON_SINKS_NAMES_HPP

#include <array>
#include <string_view>

namespace quorvan::sinks {

inline constexpr std::array<std::string_view, 2> firewall_names{"ufw", "nftables"};

inline bool is_firewall_name(std::string_view name) {
  for (std::string_view n : firewall_names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_NAMES_HPP
