// Arbitrary bytes as address text. The check must accept exactly 1 to 49 characters of address
// notation, and every text it accepts must survive the ban list file unchanged, so that the ban
// the engine lifts later is the ban it recorded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "address_text.hpp"
#include "ban_file.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "address check: %s (%zu bytes)\n", what, text.size());
  std::abort();
}

bool model(const std::string& text) {
  static const char allowed[] = "0123456789abcdefABCDEF.:/";
  if (text.empty() || text.size() > 49) return false;
  for (char c : text) {
    if (c == '\0' || std::strchr(allowed, c) == nullptr) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool accepted = quorvan::is_address_text(text);
  if (accepted != model(text)) broken(accepted ? "accepts what it must refuse" : "refuses address text", text);
  if (!accepted) return 0;

  // Accepted text through the file's form and back, with a time taken from the same bytes.
  std::int64_t time = 0;
  std::memcpy(&time, data, size < sizeof time ? size : sizeof time);
  const std::string line = quorvan::render_ban_list({quorvan::_ban{text, static_cast<std::time_t>(time)}});
  if (line.empty() || line.back() != '\n') broken("rendered line has no line feed", text);
  quorvan::_ban back;
  if (!quorvan::parse_ban_line(std::string_view(line).substr(0, line.size() - 1), back) ||
      back.ip != text || back.ban_time != time) {
    broken("accepted text does not survive the ban list file", text);
  }
  return 0;
}
