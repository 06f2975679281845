// Copies standard input to standard output, each line preceded by the wall-clock time (seconds
// since the epoch, to the microsecond) at which the read that completed it returned:
//
//   1718000000.123456 banned 192.0.2.7 for 60 min
//
// bench/fleet_bench.sh puts one behind each daemon's stderr, so that the log says when each line
// was written, without the daemon's help. A line still unfinished at the end of input is written
// as it is. Plain C++, no dependencies: the script builds it with the system's compiler.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

bool write_all(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::string partial, out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
                  now.tv_nsec / 1000);
    out.clear();
    for (ssize_t i = 0; i < n; ++i) {
      partial += buf[i];
      if (buf[i] == '\n') {
        out += stamp;
        out += partial;
        partial.clear();
      }
    }
    if (!write_all(out)) return 1;
  }
  if (!partial.empty()) write_all(partial + "\n");
  return 0;
}
