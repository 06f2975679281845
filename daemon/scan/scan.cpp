#include "scan/scan.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "allow/allowlist.hpp"
#include "config/config.hpp"
#include "config/policy.hpp"
#include "address/prefix_set.hpp"
#include "decider.hpp"
#include "patterns/patterns.hpp"
#include "scan/batches.hpp"
#include "scan/dense_counting.hpp"
#include "scan/line_events.hpp"
#include "scan/report.hpp"
#include "sources/sources.hpp"

namespace quorvan {

namespace {

using scan::event;
using scan::folding;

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

// Threads that frame and read lines: the cores there are, less the three that read the file,
// keep the connections and count, at most twelve (past that the ordered threads are the limit).
unsigned default_workers() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores > 3 ? cores - 3 : 1u, 1u, 12u);
}

// The bans array of the --json document, written here rather than built as a tree: a scan of a
// month may ban tens of thousands of times, and the tree cost more than the counting. The same
// text as the document's own dump(2) would give (keys in order, its string escapes), so the
// document reads the same.
// Its quoted form is the first string of the dump: "addresses" alone sorts before "bans".
constexpr std::string_view bans_placeholder = "\x01" "bans" "\x01";

void json_string(std::string& out, std::string_view text) {
  for (char c : text) {
    // printable() left no control characters; anything past ASCII goes through the library,
    // which replaces a broken UTF-8 sequence as the rest of the document does.
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) {
      out += nlohmann::json(std::string(text))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string bans_json(const std::vector<ban_seen>& bans) {
  if (bans.empty()) return "[]";
  std::string out = "[\n";
  out.reserve(bans.size() * 256);
  for (std::size_t i = 0; i < bans.size(); ++i) {
    const ban_seen& b = bans[i];
    out += "    {\n      \"address\": ";
    json_string(out, b.address);
    out += ",\n      \"lifts_at\": " + std::to_string(b.lifts_at);
    out += ",\n      \"line\": " + std::to_string(b.line);
    out += ",\n      \"offence\": " + std::to_string(b.offence);
    out += ",\n      \"text\": ";
    json_string(out, b.text);
    out += ",\n      \"time\": " + std::to_string(b.time);
    out += i + 1 < bans.size() ? "\n    },\n" : "\n    }\n";
  }
  out += "  ]";
  return out;
}

// How the lines of one watch are read and counted, as the daemon reads and counts that watch's.
struct watch_reading {
  std::unique_ptr<patterns::recogniser> recogniser;  // its own memory of connections
  folding fold;
  std::uint16_t number = 0;  // the counting's number of the watch
};

// The watch whose lines a file holds: the one that follows it, or the file it is a rotated copy
// of (NAME.1, NAME.2.gz, NAME-20261224 beside NAME); else the first watch.
std::size_t watch_of_file(const config::settings& s, const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path path = fs::weakly_canonical(file, ignored);
  for (std::size_t i = 0; i < s.watches.size(); ++i) {
    if (s.watches[i].file.empty()) continue;
    const fs::path followed = fs::weakly_canonical(s.watches[i].file, ignored);
    if (path.parent_path() != followed.parent_path()) continue;
    const std::string name = path.filename(), base = followed.filename();
    if (name == base || sources::is_rotated_copy(name, base)) return i;
  }
  return 0;
}

}  // namespace

int run_scan(const std::vector<std::string>& files, const std::string& config_path, bool json,
             unsigned threads, const std::string& html) {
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
  // Each watch counts apart, with its own service, prefixes and limits, as the daemon counts
  // it; without watches the top-level settings count sshd's lines.
  const policy rules = config::policy_of(settings);
  scan::dense_counting counting(rules);
  // The whitelist as it stands now: its files read and its names asked once.
  auto allowed = allow::allowlist::make(
      settings.allow, [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  if (!allowed) {
    std::fprintf(stderr, "%s\n", allowed.cause().c_str());
    return 2;
  }
  (*allowed)->settle(std::chrono::seconds(5));
  const std::shared_ptr<const address::prefix_set> white_now = (*allowed)->now();
  const address::prefix_set& white = *white_now;
  // Only a scan asked for its page keeps what the page needs.
  const auto report = html.empty() ? nullptr : std::make_unique<scan::report_collector>(rules);
  std::vector<watch_reading> readings;
  std::vector<std::string> problems;
  auto add_reading = [&](const std::string& service, std::uint32_t v4_prefix,
                         std::uint32_t v6_prefix, const std::string& name) {
    auto recogniser = patterns::make_recogniser(service, settings.services, problems);
    if (!recogniser) return false;
    readings.push_back({std::move(recogniser),
                        folding{white, static_cast<int>(v4_prefix),
                                static_cast<int>(v6_prefix)},
                        counting.watch_number(name)});
    if (report) {
      report->add_watch(readings.back().number, name, service, static_cast<int>(v4_prefix),
                        static_cast<int>(v6_prefix));
    }
    return true;
  };
  bool sound = true;
  if (settings.watches.empty()) {
    sound = add_reading("sshd", settings.ipv4_prefix, settings.ipv6_prefix, "");
  }
  for (const auto& w : settings.watches) {
    sound &= add_reading(w.service, config::v4_prefix_of(settings, w),
                         config::v6_prefix_of(settings, w), w.name());
  }
  if (!sound) {
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    return 2;
  }
  std::vector<ban_seen> bans;
  std::vector<std::pair<std::string, std::uint64_t>> per_pattern;  // few patterns: a list
  std::vector<unmatched_line> unmatched;
  std::uint64_t lines = 0, matched = 0, unmatched_count = 0, whitelisted = 0, while_banned = 0;
  const bool progress = ::isatty(STDERR_FILENO) == 1;
  const auto began = steady::now();
  auto next_progress = began + std::chrono::seconds(1);
  int exit_code = 0;

  // One line's outcome, in line order: the tally, the whitelist, the counting.
  // known: the whitelist's answer and the key, when a worker found them already.
  auto tally = [&](const watch_reading& w, const patterns::match& m, std::uint64_t line,
                   std::string_view text, std::time_t when, const event* known) {
    if (m.what == patterns::outcome::unmatched) {
      ++unmatched_count;
      if (unmatched.size() < unmatched_shown) unmatched.push_back({line, printable(text)});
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
    if (known ? known->whitelisted : white.contains(m.client)) {
      ++whitelisted;
      if (report) report->whitelisted(m.client, when, w.number, m.pattern);
      return;
    }
    // Counted per prefix where the watch asks for it, as the daemon counts.
    const auto key = known ? known->key
                           : scan::counting_key::of(address::ban_prefix(
                                 m.client, w.fold.v4_prefix, w.fold.v6_prefix, white));
    // A line may sum up several tries (Dovecot's "auth failed, 3 attempts"): each counts.
    for (std::uint32_t attempt = 0; attempt < m.attempts; ++attempt) {
      bool banned_then = false;
      const auto d = counting.attempt(key, when, banned_then, w.number);
      if (d) {
        bans.push_back({address::to_text(key.as_prefix()), when, line, printable(text),
                        d->expires, d->offence});
        if (report) report->ban(when, line, bans.back().text, d->expires, d->offence);
      }
      while_banned += banned_then ? 1 : 0;
      if (report) {
        report->failure(key, when, w.number, m.pattern, attempt == 0, banned_then, d.has_value());
      }
    }
  };
  auto show_progress = [&](const std::string& file) {
    if (progress && steady::now() >= next_progress) {
      next_progress = steady::now() + std::chrono::milliseconds(250);
      std::fprintf(stderr, "\rscanning %s: %llu lines, %zu bans", file.c_str(),
                   static_cast<unsigned long long>(lines), bans.size());
    }
  };
  const unsigned workers = threads == 1 ? 0 : threads > 1 ? threads - 1 : default_workers();
  // How many events ahead a table's slot is asked for.
  constexpr std::size_t ahead = 12;

  for (const auto& file : files) {
    // A syslog time has no year: the file's own age tells which year its lines were written in.
    std::time_t reference = std::time(nullptr);
    if (::stat(file.c_str(), &st) == 0) reference = st.st_mtime;
    patterns::line_clock clock(reference);
    const watch_reading& w = readings[watch_of_file(settings, file)];
    if (report) report->begin_file(file, lines + 1, w.number);
    patterns::recogniser* const recogniser = w.recogniser.get();
    std::optional<std::time_t> last_time;
    status whole;
    if (recogniser->reads_apart()) {
      // Workers frame and read the lines; one thread keeps the clock and the connections, and
      // this one the counting, each in line order.
      const patterns::recogniser& shared = *recogniser;
      scan::batch_reader reader(workers);
      whole = reader.run(
          file,
          [&](scan::batch& b) {
            if (!b.read) b.read = std::make_shared<std::vector<event>>();
            scan::read_events(shared, w.fold, b,
                              *static_cast<std::vector<event>*>(b.read.get()));
          },
          // In line order on a thread of its own: the clock and the connections.
          [&](scan::batch& b) {
            auto& events = *static_cast<std::vector<event>*>(b.read.get());
            // The connection memory is large and read at random: each slot is asked for some
            // lines before it is needed.
            auto fetch = [&](const event& e) {
              if (!e.wanted || e.waits == patterns::reading::wait::none) return;
              patterns::reading r;
              r.waits = e.waits;
              r.c = e.c;
              recogniser->prefetch(r);
            };
            for (std::size_t i = 0; i < std::min(ahead, events.size()); ++i) fetch(events[i]);
            for (std::size_t i = 0; i < events.size(); ++i) {
              if (i + ahead < events.size()) fetch(events[i + ahead]);
              event& e = events[i];
              std::optional<std::time_t> t;
              if (e.timed && (t = clock.to_time(e.time()))) last_time = t;
              if (!e.wanted) continue;
              e.when = t ? *t : last_time ? *last_time : reference;
              e.what = recogniser->settle_outcome(e.reading(), e.when);
            }
          },
          // In line order on this thread: the tally and the counting.
          [&](scan::batch& b) {
            auto& events = *static_cast<std::vector<event>*>(b.read.get());
            auto fetch = [&](const event& e) {
              if (e.what == patterns::outcome::counted && !e.whitelisted) {
                counting.prefetch(e.key);
              }
            };
            for (std::size_t i = 0; i < std::min(ahead, events.size()); ++i) fetch(events[i]);
            for (std::size_t i = 0; i < events.size(); ++i) {
              if (i + ahead < events.size()) fetch(events[i + ahead]);
              const event& e = events[i];
              if (!e.wanted) continue;
              patterns::match m;
              m.what = e.what;
              m.pattern = e.pattern;
              m.client = e.c.client;
              m.attempts = e.attempts;
              tally(w, m, lines + e.index + 1, b.lines[e.index], e.when, &e);
            }
            lines += b.lines.size();
            show_progress(file);
          });
    } else {
      whole = sources::read_whole_file(file, [&](const sources::line& l) {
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
        tally(w, m, lines, l.text, when, nullptr);
        if ((lines & 0xffff) == 0) show_progress(file);
      });
    }
    if (!whole) {
      std::fprintf(stderr, "%sthornwalld: %s\n", progress ? "\r\033[K" : "", whole.cause().c_str());
      exit_code = 1;
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - began).count();
  if (progress && seconds >= 1) std::fputs("\r\033[K", stderr);
  std::stable_sort(bans.begin(), bans.end(),
                   [](const ban_seen& a, const ban_seen& b) { return a.time < b.time; });
  const double rate = seconds > 0 ? static_cast<double>(lines) / seconds : 0;
  // The page is made and written on a thread of its own while this one prints the figures.
  status written = status::ok();
  std::jthread page;
  if (report) {
    const scan::report_collector::totals t{lines,           matched,         whitelisted,
                                           while_banned,    unmatched_count, counting.keys(),
                                           seconds};
    page = std::jthread([&written, &report, &html, t] {
      written = scan::write_report(html, report->finish(t));
    });
  }
  // The page's outcome, once it is written: 1 when it could not be.
  auto page_written = [&] {
    if (page.joinable()) page.join();
    if (written) return 0;
    std::fprintf(stderr, "thornwalld: %s\n", written.cause().c_str());
    return 1;
  };

  if (json) {
    nlohmann::json doc;
    doc["lines"] = lines;
    doc["matched"] = matched;
    doc["addresses"] = counting.keys();
    doc["whitelisted"] = whitelisted;
    doc["while_banned"] = while_banned;
    doc["unmatched"] = unmatched_count;
    doc["patterns"] = nlohmann::json::object();
    for (const auto& [name, count] : per_pattern) doc["patterns"][name] = count;
    doc["unmatched_lines"] = nlohmann::json::array();
    for (const auto& u : unmatched) doc["unmatched_lines"].push_back({{"line", u.line}, {"text", u.text}});
    doc["bans"] = std::string(bans_placeholder);
    doc["seconds"] = seconds;
    doc["lines_per_second"] = rate;
    std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string quoted = nlohmann::json(std::string(bans_placeholder)).dump();
    text.replace(text.find(quoted), quoted.size(), bans_json(bans));
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    return page_written() != 0 ? 1 : exit_code;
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
  std::printf("addresses           %zu\n", counting.keys());
  std::printf("bans                %zu\n", bans.size());
  std::printf("time                %.2f s (%.0f lines/s)\n", seconds, rate);
  return page_written() != 0 ? 1 : exit_code;
}

}  // namespace quorvan
