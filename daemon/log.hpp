// The daemon's log: plain lines on standard error, one write each, so that lines of several
// threads never interleave and systemd's journal takes each as one entry. Any thread may call.
#ifndef THORNWALL_DAEMON_LOG_HPP
#define THORNWALL_DAEMON_LOG_HPP

#include <string>

namespace quorvan {

void log_line(std::string text);

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_LOG_HPP
