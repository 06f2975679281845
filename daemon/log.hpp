// The daemon's log: plain lines on standard error, each whole in one write, so that lines of
// several threads never interleave; systemd's journal takes each line as one entry.
//
// While a backlog is read the reading loop logs a line for nearly every line it reads, and the
// firewall's thread one for each ban; one write each would cost a third of the reading's time.
// So the reading loop may hold the log's lines for a batch of its own: every thread's lines of
// that time wait, in the order they were logged, and are written together when it lets go (or
// once they fill 64 KiB). Any thread may call log_line().
#ifndef THORNWALL_DAEMON_LOG_HPP
#define THORNWALL_DAEMON_LOG_HPP

#include <string_view>

namespace quorvan {

void log_line(std::string_view text);
// Several lines at once, each ended by its line feed and with none inside.
void log_lines(std::string_view lines);

// While one lives, the lines logged wait to be written together; they are written when it ends.
// One thread at a time makes one.
class log_batch {
 public:
  log_batch();
  ~log_batch();
  log_batch(const log_batch&) = delete;
  log_batch& operator=(const log_batch&) = delete;
};

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_LOG_HPP
