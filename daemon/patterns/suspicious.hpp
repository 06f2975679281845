// Whether a service's line that no pattern read looks like a failure or an attack: it names an
// address and says something like "failed", "invalid" or "error". Such lines are what --scan shows
// as unmatched, so that an admin sees what the patterns miss; everything else a service writes is
// normal work. Only lines that no pattern read come here, so it may take its time.
// A plain function; any thread may call it.
#ifndef THORNWALL_DAEMON_PATTERNS_SUSPICIOUS_HPP
#define THORNWALL_DAEMON_PATTERNS_SUSPICIOUS_HPP

#include <string_view>

namespace quorvan::patterns {

bool looks_like_attack(std::string_view message);

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_SUSPICIOUS_HPP
