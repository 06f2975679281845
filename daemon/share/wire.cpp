#include "share/wire.hpp"

#include <charconv>

#include "address/address.hpp"
#include "address/prefix_set.hpp"

namespace quorvan::share::wire {

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return out;
}

std::optional<shared_ban> accept(std::string_view address, std::string_view seconds,
                                 std::string_view origin, std::string_view reason,
                                 std::uint32_t max_seconds, std::string* why) {
  auto fail = [&](std::string what) -> std::optional<shared_ban> {
    if (why) *why = std::move(what);
    return std::nullopt;
  };
  shared_ban ban;
  ban.origin = without_controls(origin);
  if (ban.origin.empty() || ban.origin.size() > max_origin_bytes) {
    return fail("origin empty or longer than " + std::to_string(max_origin_bytes) + " bytes");
  }
  ban.reason = without_controls(reason);
  if (ban.reason.size() > max_reason_bytes) {
    return fail("reason longer than " + std::to_string(max_reason_bytes) + " bytes");
  }
  // The longest prefix text is an IPv6 address in full with "/128"; anything longer is refused
  // before it is parsed, or quoted in a log line.
  if (address.size() > 64) return fail("address too long");
  const auto prefix = address::parse_prefix(address);
  if (!prefix) return fail("address \"" + without_controls(address) + "\" is no address or prefix");
  ban.address = address::to_text(prefix->first);
  if (prefix->length < prefix->first.bits()) {
    ban.address.push_back('/');
    ban.address.append(std::to_string(prefix->length));
  }
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), n);
  if (seconds.empty() || error != std::errc() || end != seconds.data() + seconds.size() ||
      n < 1 || n > max_seconds) {
    return fail("length \"" + without_controls(seconds.substr(0, 24)) + "\" is not 1 to " +
                std::to_string(max_seconds) + " seconds");
  }
  ban.seconds = static_cast<std::uint32_t>(n);
  return ban;
}

std::string member_of(const shared_ban& ban) {
  return ban.origin + "\n" + ban.address + "\n" + ban.reason;
}

std::optional<member_fields> split_member(std::string_view member) {
  const auto first = member.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = member.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return member_fields{member.substr(0, first), member.substr(first + 1, second - first - 1),
                       member.substr(second + 1)};
}

namespace {

bool parse_id(std::string_view text, std::uint64_t& ms, std::uint64_t& seq) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return false;
  auto number = [](std::string_view part, std::uint64_t& out) {
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
    return error == std::errc() && end == part.data() + part.size();
  };
  return number(text.substr(0, dash), ms) && number(text.substr(dash + 1), seq);
}

}  // namespace

bool is_stream_id(std::string_view text) {
  std::uint64_t ms = 0, seq = 0;
  return parse_id(text, ms, seq);
}

std::uint64_t id_ms(std::string_view text) {
  std::uint64_t ms = 0, seq = 0;
  return parse_id(text, ms, seq) ? ms : 0;
}

bool later(std::string_view a, std::string_view b) {
  std::uint64_t ams = 0, aseq = 0, bms = 0, bseq = 0;
  if (!parse_id(a, ams, aseq) || !parse_id(b, bms, bseq)) return false;
  return ams != bms ? ams > bms : aseq > bseq;
}

origin_limit::verdict origin_limit::admit(const std::string& origin, clock::time_point now) {
  // Origins are a peer's word too: forget the windows that are over before the map grows.
  if (windows_.size() >= 4096) {
    std::erase_if(windows_,
                  [&](const auto& w) { return now - w.second.start >= std::chrono::minutes(1); });
  }
  window& w = windows_[origin];
  if (w.count == 0 || now - w.start >= std::chrono::minutes(1)) w = window{now, 0};
  if (w.count < per_minute_) {
    ++w.count;
    return verdict::admitted;
  }
  if (w.count == per_minute_) {
    ++w.count;  // counts on only to tell the first held ban from the later ones
    return verdict::held_now;
  }
  return verdict::held;
}

std::vector<std::pair<std::string, origin_limit::clock::time_point>> origin_limit::held(
    clock::time_point now) const {
  std::vector<std::pair<std::string, clock::time_point>> out;
  for (const auto& [origin, w] : windows_) {
    const auto end = w.start + std::chrono::minutes(1);
    if (w.count > per_minute_ && now < end) out.emplace_back(origin, end);
  }
  return out;
}

}  // namespace quorvan::share::wire
