// Arbitrary bytes as the content of a ban list file. The reader must never crash, must load
// exactly the lines that a separate, plainly written model of the format accepts, with the same
// address and time, and whatever it loads must come back unchanged through a write and a read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "ban_file.hpp"

namespace {

using quorvan::_ban;

// The format, written for clarity rather than speed: the address is everything before the first
// "-"; then C white space, an optional sign and at least one digit, the value within 64 bits.
bool model_line(std::string_view line, _ban& out) {
  const auto dash = line.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view rest = line.substr(dash + 1);
  while (!rest.empty() && std::string_view(" \t\n\v\f\r").find(rest[0]) != std::string_view::npos) {
    rest.remove_prefix(1);
  }
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  __int128 value = 0;
  std::size_t digits = 0;
  const __int128 limit = static_cast<__int128>(INT64_MAX) + 1;  // magnitude of INT64_MIN
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    value = value * 10 + (rest[digits] - '0');
    if (value > limit) return false;
    ++digits;
  }
  if (digits == 0) return false;
  if (!negative && value == limit) return false;
  out.ip = std::string(line.substr(0, dash));
  out.ban_time = static_cast<std::time_t>(negative ? -value : value);
  return true;
}

std::vector<_ban> model(std::string_view content) {
  std::vector<_ban> bans;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    _ban b;
    if (model_line(line, b)) bans.push_back(b);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
  }
  return bans;
}

bool same(const std::vector<_ban>& a, const std::vector<_ban>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ip != b[i].ip || a[i].ban_time != b[i].ban_time) return false;
  }
  return true;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "ban list reader: %s\n", what);
  std::abort();
}

// One in-memory file for the whole run, read through its /proc path as the engine reads its list.
struct MemoryFile {
  int fd = ::memfd_create("ban-list", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void set(std::string_view content) const {
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
      broken("cannot write the in-memory file");
    }
  }
  std::vector<_ban> read() const {
    std::vector<_ban> bans;
    quorvan::read_ban_list(path, bans);
    return bans;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  if (file.fd < 0) broken("no memfd");
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  file.set(content);
  const std::vector<_ban> loaded = file.read();
  if (!same(loaded, model(content))) broken("loaded list differs from the model");

  const std::string rendered = quorvan::render_ban_list(loaded);
  file.set(rendered);
  if (!same(file.read(), loaded)) broken("a loaded list does not survive a write and a read");
  if (quorvan::render_ban_list(file.read()) != rendered) broken("rendering is not stable");
  return 0;
}
