/*
 * Checks and converts what hosts exchange: stream fields into a shared_ban, set members and stream
 * ids to and from text, and the two state files. Peer fields and spool lines pass through the same
 * accept() and accept_lift(), so a file gets no looser treatment than a peer. The string_view
 * results of the splitting helpers point into the caller's text, which must outlive them.
 * origin_limit is the one part with state: an origin has either a running window or a place among
 * the held, not both.
 */
#include "share/wire.hpp"

#include <algorithm>
#include <charconv>

#include "address/address.hpp"
#include "address/prefix_set.hpp"

namespace quorvan::share::wire {

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Through a signed char, bytes from 0x80 up would be negative and fail the test below; as
    // unsigned they stay, so UTF-8 text survives.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return out;
}

namespace {

// The checks of a ban and of a lift alike: origin, reason and address; seconds is left 0.
result<shared_ban> accept_common(std::string_view address, std::string_view origin,
                                 std::string_view reason) {
  shared_ban ban;
  ban.origin = without_controls(origin);
  // Measured after cleaning, so an origin made only of control characters counts as empty.
  if (ban.origin.empty() || ban.origin.size() > max_origin_bytes) {
    return status::failed("origin empty or longer than " + std::to_string(max_origin_bytes) +
                          " bytes");
  }
  ban.reason = without_controls(reason);
  if (ban.reason.size() > max_reason_bytes) {
    return status::failed("reason longer than " + std::to_string(max_reason_bytes) + " bytes");
  }
  // The longest prefix text is an IPv6 address in full with "/128"; anything longer is refused
  // before it is parsed, or quoted in a log line.
  if (address.size() > 64) return status::failed("address too long");
  const auto prefix = address::parse_prefix(address);
  if (!prefix) {
    return status::failed("address \"" + without_controls(address) + "\" is no address or prefix");
  }
  // A peer may not shut out a network, nor ban what is no host, any more than an admin here.
  if (std::string refused = address::why_not_bannable(*prefix); !refused.empty()) {
    return status::failed(refused);
  }
  ban.address = address::to_text(*prefix);
  return ban;
}

}  // namespace

result<shared_ban> accept(std::string_view address, std::string_view seconds,
                          std::string_view origin, std::string_view reason,
                          std::uint32_t max_seconds) {
  auto ban = accept_common(address, origin, reason);
  if (!ban) return ban;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), n);
  // from_chars stops at the first character that does not fit, so the end must be checked: "60s"
  // parses as 60 but is refused. For an unsigned target it takes no minus sign, and a number too
  // large for 64 bits comes back as an error.
  if (seconds.empty() || error != std::errc() || end != seconds.data() + seconds.size() ||
      n < 1 || n > max_seconds) {
    // Only the first 24 characters are quoted, so a huge field cannot swell the message.
    return status::failed("length \"" + without_controls(seconds.substr(0, 24)) +
                          "\" is not 1 to " + std::to_string(max_seconds) + " seconds");
  }
  // n is at most max_seconds here, itself 32 bits wide, so the cast loses nothing.
  ban->seconds = static_cast<std::uint32_t>(n);
  return ban;
}

result<shared_ban> accept_lift(std::string_view address, std::string_view seconds,
                               std::string_view origin, std::string_view reason) {
  auto lift = accept_common(address, origin, reason);
  if (!lift) return lift;
  // Compared as text, so "00" or an empty field is refused too.
  if (seconds != "0") {
    return status::failed("a lift with length \"" + without_controls(seconds.substr(0, 24)) +
                          "\", not 0");
  }
  lift->lift = true;
  return lift;
}

// Puts a backslash before each special character, the backslash itself included: a*b becomes a\*b.
std::string glob_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

std::string member_of(const shared_ban& ban, const std::string& signature) {
  // Line feeds separate the parts, so no field may contain one; accept() ensures that by stripping
  // control characters from origin and reason.
  std::string member = ban.origin + "\n" + ban.address + "\n" + ban.reason;
  if (!signature.empty()) member += "\n" + signature;
  return member;
}

std::optional<member_fields> split_member(std::string_view member) {
  const auto first = member.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = member.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The reason first takes everything after the second line feed; a third one, if present, then
  // splits off the signature. A member of three lines thus leaves signature empty.
  member_fields out{member.substr(0, first), member.substr(first + 1, second - first - 1),
                    member.substr(second + 1), {}};
  if (const auto third = out.reason.find('\n'); third != std::string_view::npos) {
    out.signature = out.reason.substr(third + 1);
    out.reason = out.reason.substr(0, third);
  }
  return out;
}

namespace {

// Both halves must be whole decimal numbers: "5-", "-5" and "1-2-3" all fail. ms may already be
// written when it returns false, so callers use the numbers only on success.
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
  // Compared as numbers, since text order would put "10-0" before "9-5". Equal ids are not later,
  // and neither is anything when one id is malformed.
  return ams != bms ? ams > bms : aseq > bseq;
}

// With a limit of 3, an origin's first three bans in a window are admitted, the fourth returns
// held_now and later ones held. held_now therefore comes once per hold, and time alone never ends
// a hold.
origin_limit::verdict origin_limit::admit(const std::string& origin, clock::time_point now) {
  if (held_.count(origin)) return verdict::held;
  // Origins are a peer's word too: forget the windows that are over before the map grows.
  if (windows_.size() >= 4096) {
    std::erase_if(windows_,
                  [&](const auto& w) { return now - w.second.start >= std::chrono::minutes(1); });
  }
  window& w = windows_[origin];
  // operator[] creates a missing window with count 0, which marks it as not yet started; its
  // default start time means nothing.
  if (w.count == 0 || now - w.start >= std::chrono::minutes(1)) w = window{now, 0};
  if (w.count < per_minute_) {
    ++w.count;
    return verdict::admitted;
  }
  // w refers into the map and is dangling after this erase, so it must not be used below.
  windows_.erase(origin);
  held_.insert(origin);
  return verdict::held_now;
}

bool origin_limit::hold(const std::string& origin) {
  // Dropping the window here means a later release() finds no old count.
  windows_.erase(origin);
  return held_.insert(origin).second;
}

bool origin_limit::release(const std::string& origin) {
  windows_.erase(origin);
  return held_.erase(origin) != 0;
}

std::vector<std::string> origin_limit::held() const {
  std::vector<std::string> out(held_.begin(), held_.end());
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

constexpr std::string_view held_header = "thornwall share.held 1";
constexpr std::string_view spool_header = "thornwall share.spool 1";
// More held origins than this in a file is no file of ours.
constexpr std::size_t max_held_origins = 65536;
// Problems named one by one; beyond it a count.
constexpr std::size_t problems_named = 5;

// Splits text into lines (the last may lack its line feed); false when the first is not header.
bool lines_of(std::string_view text, std::string_view header, std::vector<std::string_view>& out) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (out.empty() || out.front() != header) return false;
  out.erase(out.begin());
  return true;
}

void note(std::vector<std::string>* problems, std::size_t& count, std::size_t line,
          const std::string& what) {
  // Counted even when nobody collects the problems or the named ones are used up, since
  // note_rest() derives its figure from the total.
  ++count;
  if (problems && count <= problems_named) {
    problems->push_back("line " + std::to_string(line) + ": " + what);
  }
}

void note_rest(std::vector<std::string>* problems, std::size_t count) {
  if (problems && count > problems_named) {
    problems->push_back("and " + std::to_string(count - problems_named) + " more lines like them");
  }
}

// Accepts a leading minus sign, so a caller that needs a positive number must check for it.
bool number_of(std::string_view text, std::int64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string held_text(const std::vector<std::string>& origins) {
  std::string out(held_header);
  out.push_back('\n');
  for (const auto& o : origins) out += o + "\n";
  return out;
}

std::vector<std::string> parse_held(std::string_view text, std::vector<std::string>* problems) {
  std::vector<std::string> out;
  std::vector<std::string_view> lines;
  if (!lines_of(text, held_header, lines)) {
    if (problems) problems->push_back("not a list of held origins (no \"" +
                                      std::string(held_header) + "\" first)");
    return out;
  }
  std::size_t bad = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view origin = lines[i];
    // An origin that cleaning would change is refused, not repaired, so no other name than the one
    // written ends up held.
    if (origin.empty() || origin.size() > max_origin_bytes || without_controls(origin) != origin) {
      // Index 0 is the file's second line, as the header was removed, hence i + 2.
      note(problems, bad, i + 2, "no origin: \"" + without_controls(origin.substr(0, 64)) + "\"");
    } else if (out.size() >= max_held_origins) {
      note(problems, bad, i + 2, "more than " + std::to_string(max_held_origins) + " origins");
    } else {
      out.emplace_back(origin);
    }
  }
  note_rest(problems, bad);
  std::sort(out.begin(), out.end());
  // unique() only drops neighbours, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string spool_text(const std::vector<spooled>& bans) {
  std::string out(spool_header);
  out.push_back('\n');
  for (const auto& s : bans) {
    // The reason goes last because it may contain spaces. With an empty reason the line still ends
    // in a space, which parse_spool() needs to find its fourth separator.
    out += std::to_string(s.made_ms) + " " + std::to_string(s.ban.lift ? 0 : s.ban.seconds) +
           (s.ban.lift ? " lift " : " ban ") + s.ban.address + " " + s.ban.reason + "\n";
  }
  return out;
}

std::vector<spooled> parse_spool(std::string_view text, std::int64_t now_ms, std::size_t limit,
                                 std::uint32_t max_seconds, std::size_t* expired,
                                 std::vector<std::string>* problems) {
  std::vector<spooled> out;
  std::vector<std::string_view> lines;
  if (!lines_of(text, spool_header, lines)) {
    if (problems) problems->push_back("not a spool of bans (no \"" + std::string(spool_header) +
                                      "\" first)");
    return out;
  }
  std::size_t bad = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    std::string_view part[4];
    bool whole = true;
    for (auto& p : part) {
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) {
        whole = false;
        break;
      }
      p = rest.substr(0, space);
      rest.remove_prefix(space + 1);
    }
    std::int64_t made = 0;
    // This cause stands when a part is missing or MADE is not a positive number; the branches
    // below replace it.
    result<shared_ban> ban = status::failed("not MADE SECONDS KIND ADDRESS REASON");
    if (whole && number_of(part[0], made) && made > 0) {
      // The origin only has to pass the checks: it is this host's, filled in by the caller.
      if (part[2] == "ban") {
        // "-" merely satisfies the check for a non-empty origin and is cleared again below.
        ban = accept(part[3], part[1], "-", rest, max_seconds);
      } else if (part[2] == "lift") {
        ban = accept_lift(part[3], part[1], "-", rest);
      } else {
        ban = status::failed("kind \"" + without_controls(part[2].substr(0, 16)) +
                             "\" is neither ban nor lift");
      }
    }
    if (!ban) {
      note(problems, bad, i + 2, ban.cause());
      continue;
    }
    ban->origin.clear();
    if (!ban->lift) {
      // A 600 s ban made 90500 ms ago has 509500 ms left, which rounds up to 510 s. Lifts skip
      // this and never expire here.
      const std::int64_t passed = now_ms > made ? now_ms - made : 0;
      const std::int64_t left = std::int64_t{ban->seconds} * 1000 - passed;
      if (left <= 0) {
        if (expired) ++*expired;
        continue;
      }
      // left is at least 1 here, so rounding up gives at least 1 s; rounding down could give 0,
      // the length that belongs to a lift.
      ban->seconds = static_cast<std::uint32_t>((left + 999) / 1000);
    }
    // The length now counts from now_ms, so made_ms must move with it; otherwise the next reading
    // would subtract the same time twice.
    out.push_back({std::move(*ban), now_ms});
  }
  note_rest(problems, bad);
  if (out.size() > limit) {
    // The file runs oldest first, so cutting from the front keeps the newest. Expired bans are
    // already gone and take up none of the limit.
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return out;
}

}  // namespace quorvan::share::wire
