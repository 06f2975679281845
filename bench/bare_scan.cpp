// thornwall_bare_scan: the matching floor of a whole log's scan. It reads the files given (or
// standard input) in large blocks, finds in each line the address that sshd writes before
// " port " ("from A port P", "user U A port P", "with A port P", "Connection from A port P"),
// and counts it in a hash map. That is the least any scanner of sshd logs must do per line;
// it parses no time, knows no message, checks nothing an attacker could plant, and so sets the
// bar a real scan is measured against. Prints what it counted and its own time.
//
// Single-threaded.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct text_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct counts {
  std::uint64_t lines = 0;
  std::uint64_t with_address = 0;
  std::unordered_map<std::string, std::uint32_t, text_hash, std::equal_to<>> per_address;
};

bool address_like(std::string_view a) {
  if (a.empty() || a.size() > 45) return false;
  bool dot_or_colon = false;
  for (char c : a) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == '.' || c == ':') {
      dot_or_colon = true;
    } else if (!hex) {
      return false;
    }
  }
  return dot_or_colon;
}

void count_line(std::string_view line, counts& c) {
  ++c.lines;
  const auto port = line.find(" port ");
  if (port == std::string_view::npos) return;
  const auto space = line.rfind(' ', port - 1);
  const std::string_view address =
      line.substr(space == std::string_view::npos ? 0 : space + 1,
                  space == std::string_view::npos ? port : port - space - 1);
  if (!address_like(address)) return;
  ++c.with_address;
  auto it = c.per_address.find(address);
  if (it == c.per_address.end()) {
    c.per_address.emplace(std::string(address), 1);
  } else {
    ++it->second;
  }
}

// Lines end in "\n" (or "\r\n", as sshd -E writes them: the "\r" stays on the line, harmless
// here). A last line without its line feed still counts.
bool scan(int fd, counts& c, std::string& why) {
  std::vector<char> block(1 << 20);
  std::string carry;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    std::string_view rest(block.data(), static_cast<std::size_t>(n));
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      if (!carry.empty()) {
        carry.append(rest.substr(0, nl));
        count_line(carry, c);
        carry.clear();
      } else {
        count_line(rest.substr(0, nl), c);
      }
      rest.remove_prefix(nl + 1);
    }
    carry.append(rest);
  }
  if (!carry.empty()) count_line(carry, c);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty()) files.push_back("-");
  counts c;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& file : files) {
    if (file == "-h" || file == "--help") {
      std::printf("usage: thornwall_bare_scan [FILE...]\n");
      return 0;
    }
    const int fd = file == "-" ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    if (fd < 0) why = std::strerror(errno);
    const bool ok = fd >= 0 && scan(fd, c, why);
    if (fd > STDIN_FILENO) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "thornwall_bare_scan: cannot read %s: %s\n", file.c_str(), why.c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t0;
  std::printf(
      "lines %llu\naddress_lines %llu\naddresses %zu\nseconds %.6f\nlines_per_second %.0f\n",
      static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.with_address),
      c.per_address.size(), spent.count(), static_cast<double>(c.lines) / spent.count());
  return 0;
}
