#include "log.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "thread_annotations.hpp"

namespace quorvan {

namespace {

// The most held before it is written anyway.
constexpr std::size_t held_most = 64 * 1024;

mutex log_mtx;                        // orders every line
std::string held GUARDED_BY(log_mtx);  // the lines of a batch, not written yet, in the order logged
bool holding GUARDED_BY(log_mtx) = false;

void write_all(const std::string& text) {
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

void write_held() REQUIRES(log_mtx) {
  if (held.empty()) return;
  write_all(held);
  held.clear();
}

}  // namespace

void log_line(std::string_view text) {
  scoped_hold hold(log_mtx);
  // Outside a batch nothing is held: the line goes through held and out at once.
  const std::size_t at = held.size();
  held.append(text);
  // A line feed inside would split one event into two entries; the causes we carry are folded
  // already, so this only guards against a stray one.
  for (std::size_t i = at; i < held.size(); ++i) {
    if (held[i] == '\n' || held[i] == '\r') held[i] = ' ';
  }
  held += '\n';
  if (!holding || held.size() >= held_most) write_held();
}

void log_lines(std::string_view lines) {
  if (lines.empty()) return;
  scoped_hold hold(log_mtx);
  held.append(lines);
  if (held.back() != '\n') held += '\n';
  if (!holding || held.size() >= held_most) write_held();
}

log_batch::log_batch() {
  scoped_hold hold(log_mtx);
  write_held();
  holding = true;
}

log_batch::~log_batch() {
  scoped_hold hold(log_mtx);
  write_held();
  holding = false;
}

}  // namespace quorvan
