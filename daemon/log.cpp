#include "log.hpp"

#include <cerrno>
#include <unistd.h>

namespace quorvan {

void log_line(std::string text) {
  // A line feed inside would split one event into two entries; the causes we carry are folded
  // already, so this only guards against a stray one.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text += '\n';
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to: nothing better to do
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace quorvan
