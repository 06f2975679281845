#include "scan/scan.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/policy.hpp"
#include "address/prefix_set.hpp"
#include "decider.hpp"
#include "patterns/patterns.hpp"
#include "sources/sources.hpp"

namespace quorvan {

namespace {

using steady = std::chrono::steady_clock;

// Lines shown of those that looked like the service's but that no pattern read.
constexpr std::size_t unmatched_shown = 5;

struct ban_seen {
  std::string address;  // or the prefix banned
  std::time_t time;
  std::uint64_t line;
  std::string text;
  std::time_t lifts_at;
  std::uint32_t offence;
};

struct unmatched_line {
  std::uint64_t line;
  std::string text;
};

// The daemon's decider driven by the log's clock. Its sweeps fall a whole number of minutes after
// the first timed line, as a daemon's would after it started there.
class replay {
 public:
  explicit replay(const config::settings& s)
      : rules(config::policy_of(s)) {}

  // Counts one failure of key at when; the ban when it bans.
  std::optional<decision> failure(const std::string& key, std::time_t when, bool& while_banned) {
    if (!counting) {
      counting.emplace(rules, when);
      counting->open_windows().reserve(1 << 16);
    }
    seen.insert(key);
    return counting->attempt(key, when, &while_banned);
  }

  std::size_t distinct() const { return seen.size(); }

 private:
  // The keys seen, by a 64-bit hash of each in one flat array: the figure needs no more, and a
  // set of strings cost the scan a fifth of its speed at 100,000 attackers.
  class hash_set {
   public:
    void insert(std::string_view key) {
      if ((count + 1) * 2 > slots.size()) grow();
      place(std::max<std::uint64_t>(std::hash<std::string_view>{}(key), 1));
    }
    std::size_t size() const { return count; }

   private:
    void place(std::uint64_t h) {
      for (std::size_t i = h & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
        if (slots[i] == h) return;
        if (slots[i] == 0) {
          slots[i] = h;
          ++count;
          return;
        }
      }
    }
    void grow() {
      std::vector<std::uint64_t> old(std::max<std::size_t>(slots.size() * 2, 1 << 16), 0);
      old.swap(slots);
      count = 0;
      for (std::uint64_t h : old) {
        if (h != 0) place(h);
      }
    }
    std::vector<std::uint64_t> slots;  // 0: empty; a power of two long
    std::size_t count = 0;
  };

  const policy rules;
  std::optional<decider> counting;
  hash_set seen;
};

std::string local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// What the replay prints shows log text; control characters in it must not reach a terminal.
std::string printable(std::string_view text, std::size_t limit = 300) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::string service_of(const config::settings& s) {
  return s.watches.empty() ? std::string("sshd") : s.watches.front().service;
}

}  // namespace

int run_scan(const std::vector<std::string>& files, const std::string& config_path, bool json) {
  config::settings settings;
  struct stat st {};
  // The default configuration is optional for a scan: an admin may try thornwall on old logs
  // before installing it. A file named on the command line must be sound.
  if (config_path != config::default_path || ::stat(config_path.c_str(), &st) == 0) {
    config::loaded loaded = config::load(config_path);
    for (const auto& p : loaded.problems) std::fprintf(stderr, "%s\n", p.c_str());
    if (!loaded.value) return 2;
    settings = std::move(*loaded.value);
  }
  std::vector<std::string> problems;
  auto recogniser = patterns::make_recogniser(service_of(settings), settings.services, problems);
  if (!recogniser) {
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    return 2;
  }

  replay counting(settings);
  const std::uint32_t v4_prefix = settings.watches.empty()
                                      ? settings.ipv4_prefix
                                      : config::v4_prefix_of(settings, settings.watches.front());
  const std::uint32_t v6_prefix = settings.watches.empty()
                                      ? settings.ipv6_prefix
                                      : config::v6_prefix_of(settings, settings.watches.front());
  std::vector<ban_seen> bans;
  std::vector<std::pair<std::string, std::uint64_t>> per_pattern;  // few patterns: a list
  std::vector<unmatched_line> unmatched;
  std::uint64_t lines = 0, matched = 0, unmatched_count = 0, whitelisted = 0, while_banned = 0;
  const bool progress = ::isatty(STDERR_FILENO) == 1;
  const auto began = steady::now();
  auto next_progress = began + std::chrono::seconds(1);
  int status = 0;

  for (const auto& file : files) {
    // A syslog time has no year: the file's own age tells which year its lines were written in.
    std::time_t reference = std::time(nullptr);
    if (::stat(file.c_str(), &st) == 0) reference = st.st_mtime;
    patterns::line_clock clock(reference);
    std::optional<std::time_t> last_time;
    std::string error;
    const bool whole = sources::read_whole_file(file, [&](const sources::line& l) {
      ++lines;
      const patterns::framed f = patterns::frame(l.text, clock);
      if (f.time) last_time = f.time;
      // A line with no time of its own (sshd -E) takes the time of the line before it.
      std::time_t when = f.time ? *f.time : last_time ? *last_time : reference;
      const patterns::match m = recogniser->classify_at(f.program, f.message, when);
      // nginx's and Apache's error logs write their time in a frame of their own, which the
      // recogniser reads.
      if (!f.time && m.written.month != 0) {
        if (const auto own = clock.to_time(m.written)) when = *(last_time = own);
      }
      if (m.what == patterns::outcome::unmatched) {
        ++unmatched_count;
        if (unmatched.size() < unmatched_shown) unmatched.push_back({lines, printable(l.text)});
        return;
      }
      if (m.what != patterns::outcome::counted) return;
      ++matched;
      auto it = std::find_if(per_pattern.begin(), per_pattern.end(),
                             [&](const auto& p) { return p.first == m.pattern; });
      if (it == per_pattern.end()) {
        per_pattern.emplace_back(std::string(m.pattern), 0);
        it = per_pattern.end() - 1;
      }
      ++it->second;
      if (settings.white.contains(m.client)) {
        ++whitelisted;
        return;
      }
      // Counted per prefix where the watch asks for it, as the daemon counts.
      const std::string key =
          address::ban_key(m.client, m.address, static_cast<int>(v4_prefix),
                           static_cast<int>(v6_prefix), settings.white);
      // A line may sum up several tries (Dovecot's "auth failed, 3 attempts"): each counts.
      for (std::uint32_t attempt = 0; attempt < m.attempts; ++attempt) {
        bool banned_then = false;
        if (const auto d = counting.failure(key, when, banned_then)) {
          bans.push_back({key, when, lines, printable(l.text), d->expires, d->offence});
        }
        while_banned += banned_then ? 1 : 0;
      }
      if (progress && (lines & 0xffff) == 0 && steady::now() >= next_progress) {
        next_progress = steady::now() + std::chrono::milliseconds(250);
        std::fprintf(stderr, "\rscanning %s: %llu lines, %zu bans", file.c_str(),
                     static_cast<unsigned long long>(lines), bans.size());
      }
    }, error);
    if (!whole) {
      std::fprintf(stderr, "%sthornwalld: %s\n", progress ? "\r\033[K" : "", error.c_str());
      status = 1;
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - began).count();
  if (progress && seconds >= 1) std::fputs("\r\033[K", stderr);
  std::stable_sort(bans.begin(), bans.end(),
                   [](const ban_seen& a, const ban_seen& b) { return a.time < b.time; });
  const double rate = seconds > 0 ? static_cast<double>(lines) / seconds : 0;

  if (json) {
    nlohmann::json doc;
    doc["lines"] = lines;
    doc["matched"] = matched;
    doc["addresses"] = counting.distinct();
    doc["whitelisted"] = whitelisted;
    doc["while_banned"] = while_banned;
    doc["unmatched"] = unmatched_count;
    doc["patterns"] = nlohmann::json::object();
    for (const auto& [name, count] : per_pattern) doc["patterns"][name] = count;
    doc["unmatched_lines"] = nlohmann::json::array();
    for (const auto& u : unmatched) doc["unmatched_lines"].push_back({{"line", u.line}, {"text", u.text}});
    doc["bans"] = nlohmann::json::array();
    for (const auto& b : bans) {
      doc["bans"].push_back({{"address", b.address}, {"time", b.time}, {"line", b.line},
                             {"text", b.text}, {"lifts_at", b.lifts_at}, {"offence", b.offence}});
    }
    doc["seconds"] = seconds;
    doc["lines_per_second"] = rate;
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return status;
  }

  for (const auto& b : bans) {
    const std::string nth = b.offence > 1 ? ", offence " + std::to_string(b.offence) : "";
    std::printf("would ban %s at %s (line %llu: %s); lifted at %s%s\n", b.address.c_str(),
                local_time(b.time).c_str(), static_cast<unsigned long long>(b.line),
                b.text.c_str(), local_time(b.lifts_at).c_str(), nth.c_str());
  }
  std::printf("\nlines read          %llu\n", static_cast<unsigned long long>(lines));
  std::printf("failures counted    %llu\n", static_cast<unsigned long long>(matched));
  for (const auto& [name, count] : per_pattern) {
    std::printf("  %-26s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
  }
  std::printf("  of them whitelisted      %llu\n", static_cast<unsigned long long>(whitelisted));
  std::printf("  while already banned     %llu\n", static_cast<unsigned long long>(while_banned));
  std::printf("unmatched           %llu (the service's lines that no pattern read)\n",
              static_cast<unsigned long long>(unmatched_count));
  for (const auto& u : unmatched) {
    std::printf("  line %llu: %s\n", static_cast<unsigned long long>(u.line), u.text.c_str());
  }
  std::printf("addresses           %zu\n", counting.distinct());
  std::printf("bans                %zu\n", bans.size());
  std::printf("time                %.2f s (%.0f lines/s)\n", seconds, rate);
  return status;
}

}  // namespace quorvan
