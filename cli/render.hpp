// What thornwallctl shows people: the daemon's answers as aligned lines, times in local time and
// in words ("in 42 min"). Scripts take --json instead, whose form this unit never touches.
// Plain functions; any thread may call them (they read the local time zone).
#ifndef THORNWALL_CLI_RENDER_HPP
#define THORNWALL_CLI_RENDER_HPP

#include <ctime>
#include <string>
#include <vector>

#include "control/protocol.hpp"

namespace quorvan::cli {

// A span in words, coarse as a person reads it: "45 s", "42 min", "3 h 12 min", "2 d 5 h".
std::string span_words(std::time_t seconds);

// A time of day as "2024-05-01 13:00:03" in the local time zone.
std::string local_time(std::time_t when);

// The bans as a table with a header line, or one line saying there are none. now: for the
// "in 42 min" beside each lift time.
std::string render_list(const std::vector<control::ban_row>& bans, std::time_t now);

// The daemon's status as a few aligned lines.
std::string render_status(const control::status_info& s, std::time_t now);

}  // namespace quorvan::cli

#endif  // THORNWALL_CLI_RENDER_HPP
