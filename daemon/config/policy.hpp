// The ban policy a configuration asks for, as the decider takes it: the top-level limits, each
// watch's own, repeat offenders' growth, and the prefix lengths that fold addresses into keys.
// Plain inline functions; any thread may call them.
#ifndef THORNWALL_DAEMON_CONFIG_POLICY_HPP
#define THORNWALL_DAEMON_CONFIG_POLICY_HPP

#include <algorithm>
#include <cstdint>

#include "address/prefix_set.hpp"
#include "config/config.hpp"
#include "decider.hpp"

namespace quorvan::config {

inline limits limits_of(const settings& s, const watch& w) {
  limits l;
  l.fail_interval = (w.window_minutes ? w.window_minutes : s.window_minutes) * 60u;
  l.fail_limit = w.fail_limit ? w.fail_limit : s.fail_limit;
  l.ban_duration = static_cast<std::int64_t>(w.ban_minutes ? w.ban_minutes : s.ban_minutes) * 60;
  return l;
}

inline policy policy_of(const settings& s) {
  policy p = policy::basic(s.window_minutes * 60u, s.fail_limit,
                           static_cast<std::int64_t>(s.ban_minutes) * 60);
  p.ban_growth = s.ban_growth;
  p.ban_max = s.ban_max_minutes ? static_cast<std::int64_t>(s.ban_max_minutes) * 60 : longest_ban;
  p.offence_memory = static_cast<std::int64_t>(s.offence_memory_days) * 86400;
  p.widen = address::wider_key;  // a failure inside a prefix banned in force counts as banned
  for (const auto& w : s.watches) {
    p.watches.push_back(w.name());
    if (w.fail_limit || w.window_minutes || w.ban_minutes) p.per_watch[w.name()] = limits_of(s, w);
  }
  return p;
}

// The prefix lengths a watch counts with, IPv4 and IPv6.
inline std::uint32_t v4_prefix_of(const settings& s, const watch& w) {
  return w.ipv4_prefix ? w.ipv4_prefix : s.ipv4_prefix;
}
inline std::uint32_t v6_prefix_of(const settings& s, const watch& w) {
  return w.ipv6_prefix ? w.ipv6_prefix : s.ipv6_prefix;
}

}  // namespace quorvan::config

#endif  // THORNWALL_DAEMON_CONFIG_POLICY_HPP
