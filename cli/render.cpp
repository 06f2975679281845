/*
 * Turns the daemon's replies into text for a terminal. render_list and render_status gather rows
 * of finished cells and hand them to table, which measures only the rows of that call, so each
 * section of the status is aligned by itself. Instants go through local_time, and the spans beside
 * them are taken from the one now the caller passes, so a whole answer is dated from a single
 * clock reading. Nothing is kept between calls, and the text comes back with its line ends for the
 * caller to print.
 */
#include "render.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace quorvan::cli {

namespace {

using row = std::vector<std::string>;

// Columns two blanks apart, each as wide as its widest cell; no blanks at the ends of lines.
std::string table(const std::vector<row>& rows) {
  // Widths are counted in bytes. Rows may differ in length: the longest decides how many columns
  // there are.
  std::vector<std::size_t> widths;
  for (const auto& r : rows) {
    // The max keeps a shorter row from cutting off columns already measured; columns added here
    // start at width 0.
    widths.resize(std::max(widths.size(), r.size()));
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) line += "  ";
      line += r[i];
      // The subtraction cannot wrap, since widths[i] is the maximum over these same rows.
      if (i + 1 < r.size()) line.append(widths[i] - r[i].size(), ' ');
    }
    // Empty cells at the end of a row leave padding behind. On a line of nothing but blanks the
    // search gives npos, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

// The check comes first because span_words turns a negative span into 0, and a lift time already
// past would read "in 0 s".
std::string until_words(std::time_t from, std::time_t to) {
  if (to <= from) return "due now";
  return "in " + span_words(to - from);
}

}  // namespace

// Every division rounds down and at most two units are shown: 119 s is "1 min", not "2 min".
std::string span_words(std::time_t seconds) {
  // A negative span, as when the clock was set back, reads "0 s".
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) {
    // For 11565 s: 11565 % 3600 is 765, and 765 / 60 is 12, giving "3 h 12 min" with the last 45 s
    // dropped.
    const std::int64_t minutes = s % 3600 / 60;
    return std::to_string(s / 3600) + " h" +
           (minutes ? " " + std::to_string(minutes) + " min" : std::string());
  }
  // For 190800 s: two days leave 18000 s, which is 5 hours, giving "2 d 5 h". Minutes are dropped
  // here, and a zero hour part is left out.
  const std::int64_t hours = s % 86400 / 3600;
  return std::to_string(s / 86400) + " d" +
         (hours ? " " + std::to_string(hours) + " h" : std::string());
}

std::string local_time(std::time_t when) {
  std::tm parts{};
  // A time whose year does not fit std::tm has no calendar form; the raw seconds are shown
  // instead.
  if (::localtime_r(&when, &parts) == nullptr) return std::to_string(when);
  char text[64];
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified,
  // so they must not be returned.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return std::to_string(when);
  }
  return text;
}

std::string render_list(const std::vector<control::ban_row>& bans, std::time_t now) {
  if (bans.empty()) return "no bans in force\n";
  // Both optional columns are settled over all bans before the first row is built, since the
  // header and every row need the same cells in the same order.
  const bool any_dry = std::any_of(bans.begin(), bans.end(),
                                   [](const control::ban_row& b) { return b.would_be; });
  // Shared bans name the host that made each; a host that shares nothing shows no such column.
  const bool any_origin = std::any_of(bans.begin(), bans.end(),
                                      [](const control::ban_row& b) { return !b.origin.empty(); });
  std::vector<row> rows;
  rows.push_back({"ADDRESS", "BANNED AT", "LIFTS AT", ""});
  // The origin goes in at index 1, right after the address; the rows below must use the same
  // place.
  if (any_origin) rows.back().insert(rows.back().begin() + 1, "ORIGIN");
  if (any_dry) rows.back().push_back("");
  for (const auto& b : bans) {
    rows.push_back({b.address, local_time(b.banned_at), local_time(b.lifts_at),
                    until_words(now, b.lifts_at) +
                        (b.offence > 1 ? ", offence " + std::to_string(b.offence) : "")});
    if (any_origin) rows.back().insert(rows.back().begin() + 1, b.origin);
    if (any_dry) rows.back().push_back(b.would_be ? "(dry run: would ban)" : "");
    // The last cell is the dry-run mark if that column exists, else the words about the lift time.
    // Only the mark can be empty, hence the test before the comma: "in 42 min, pending" but plain
    // "pending".
    if (b.pending) rows.back().back() += rows.back().back().empty() ? "pending" : ", pending";
    if (!b.in_firewall) {
      rows.back().back() += rows.back().back().empty() ? "NOT IN THE FIREWALL" : ", NOT IN THE FIREWALL";
    }
  }
  return table(rows);
}

std::string render_status(const control::status_info& s, std::time_t now) {
  std::string out = "thornwalld " + s.version + ", running since " + local_time(s.started) +
                    " (" + span_words(now - s.started) + ")" +
                    (s.dry_run ? ", dry run: nothing reaches the firewall" : "") + "\n";
  std::vector<row> rows = {
      {"lines read", std::to_string(s.lines)},
      {"failures tracked", std::to_string(s.failures_tracked)},
      {s.dry_run ? "would-be bans" : "bans in force", std::to_string(s.bans)},
  };
  // Without a firewall name the batch, problem and restored rows are all left out.
  if (!s.firewall.empty()) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f ms", s.last_batch_ms);
    rows.push_back({"firewall", s.firewall + ", " + std::to_string(s.queued) + " changes queued, last batch " +
                                    std::to_string(s.last_batch) + " in " + took +
                                    (s.firewall_retrying ? ", " + std::to_string(s.firewall_retrying) +
                                                               " refused, tried again"
                                                         : std::string())});
    if (!s.firewall_problem.empty()) rows.push_back({"firewall problem", s.firewall_problem});
    // Zero means there is no restoration to report.
    if (s.firewall_restored_at != 0) {
      rows.push_back({"firewall restored", local_time(s.firewall_restored_at) + " (" +
                                               span_words(now - s.firewall_restored_at) + " ago): " +
                                               s.firewall_restored});
    }
  }
  if (s.share) {
    const std::string link =
        s.share_connected
            ? "connected to " + s.share_master + " since " + local_time(s.share_connected_since) +
                  " (" + span_words(now - s.share_connected_since) + ")"
            : "not connected" + (s.share_master.empty() ? "" : " (last " + s.share_master + ")");
    rows.push_back({"shared bans", link});
    // The empty label lines the counters up under the link text of the row above.
    rows.push_back({"", std::to_string(s.share_published) + " sent, " +
                            std::to_string(s.share_received) + " received, " +
                            std::to_string(s.share_applied) + " applied, " +
                            std::to_string(s.share_skipped) + " skipped, " +
                            std::to_string(s.share_held) + " held" +
                            (s.share_refused ? ", " + std::to_string(s.share_refused) +
                                                   " refused (unsigned, forged or replayed)"
                                             : std::string())});
    rows.push_back({"", std::to_string(s.share_spooled) + " waiting to be sent, " +
                            std::to_string(s.share_dropped) + " dropped, " +
                            (s.share_behind_ms ? std::to_string(s.share_behind_ms) + " ms behind"
                                               : std::string("caught up"))});
    if (!s.share_held_origins.empty()) {
      std::string held;
      for (const auto& h : s.share_held_origins) held += (held.empty() ? "" : ", ") + h;
      rows.push_back({"held origins", held + " (thornwallctl fleet release HOST)"});
    }
  }
  out += table(rows);
  if (!s.whitelist.empty()) {
    out += "whitelist:\n";
    std::vector<row> listed;
    for (const auto& w : s.whitelist) {
      std::string shown;
      if (w.kind == "file") {
        shown = std::to_string(w.entries) + (w.entries == 1 ? " entry" : " entries") +
                (w.bad_lines ? ", " + std::to_string(w.bad_lines) +
                                    (w.bad_lines == 1 ? " bad line" : " bad lines") + " left out"
                              : "");
      } else {
        for (const auto& a : w.addresses) shown += (shown.empty() ? "" : ", ") + a;
        // With no addresses, next_lookup tells the two cases apart: 0 reads as not resolved yet,
        // anything else as a lookup that gave none.
        if (shown.empty()) shown = w.next_lookup == 0 ? "not resolved yet" : "no address";
        if (w.next_lookup != 0) shown += ", asked again " + until_words(now, w.next_lookup);
      }
      // The indent is part of the first cell, so it counts towards the column width; table trims
      // blanks only at line ends.
      listed.push_back({"  " + w.kind + " " + w.source, shown,
                        w.problem.empty() ? "" : "(" + w.problem + ")"});
    }
    out += table(listed);
  }
  if (!s.blocklists.empty()) {
    out += "blocklists:\n";
    std::vector<row> lists;
    for (const auto& b : s.blocklists) {
      // Absent values stay as empty cells, so that the source and the error keep their columns in
      // every row.
      lists.push_back({"  " + b.name, std::to_string(b.entries) + " entries",
                       b.refreshed == 0 ? "never fetched"
                                        : "refreshed " + local_time(b.refreshed) + " (" + span_words(now - b.refreshed) +
                                              " ago)",
                       b.validator.empty() ? "" : b.validator, b.source,
                       b.error.empty() ? "" : "(last error: " + b.error + ")"});
    }
    out += table(lists);
  }
  // The sources come last, so this early return skips no other section.
  if (s.sources.empty()) return out + "no sources watched\n";
  out += "sources:\n";
  std::vector<row> sources;
  for (const auto& src : s.sources) {
    sources.push_back({"  " + src.name, std::to_string(src.lines) + " lines",
                       src.problem.empty() ? "" : "(" + src.problem + ")"});
  }
  return out + table(sources);
}

}  // namespace quorvan::cli
