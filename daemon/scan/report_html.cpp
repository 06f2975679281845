/*
 * Turns the finished figures of a scan into the text of one HTML page that carries its own style
 * sheet and an SVG chart. render_html writes the head, then calls one function per section; each
 * reads the same report_data and appends to the one page object, whose string is the result. The
 * order of those calls is the order on the page, and the sections share no other state. Strings
 * out of the data pass through html_escaped before they join the markup. Many counts appear twice,
 * grouped for reading and as plain digits in data- attributes. Nothing is counted again or written
 * to disk here.
 */
#include "scan/report_html.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

namespace quorvan::scan {

namespace {

// Light first; dark where the reader's system asks for it; black on white on paper. The five
// colours of the top attackers stay apart in both schemes and in grey print.
constexpr std::string_view style = R"(
:root{--bg:#fbfbfa;--fg:#1d2024;--muted:#5d6670;--line:#d8dce0;--card:#ffffff;--head:#eef1f4;
--c0:#c2410c;--c1:#1d4ed8;--c2:#15803d;--c3:#7e22ce;--c4:#b45309;--other:#9aa3ad;--ban:#dc2626;
color-scheme:light dark}
@media (prefers-color-scheme:dark){:root{--bg:#15181c;--fg:#e6e8eb;--muted:#9aa3ad;--line:#343a42;
--card:#1d2127;--head:#252a31;--c0:#fb923c;--c1:#60a5fa;--c2:#4ade80;--c3:#c084fc;--c4:#fbbf24;
--other:#5d6670;--ban:#f87171}}
*{box-sizing:border-box}
body{margin:0;padding:20px 28px;background:var(--bg);color:var(--fg);
font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif}
h1{font-size:22px;margin:0 0 2px}h2{font-size:17px;margin:26px 0 8px}
.sub,.note{color:var(--muted)}.note{font-size:12.5px;margin:4px 0}
.cards{display:flex;flex-wrap:wrap;gap:8px;margin:12px 0}
.card{background:var(--card);border:1px solid var(--line);border-radius:6px;padding:6px 12px;
min-width:118px}
.card .n{display:block;font-size:19px;font-weight:600;font-variant-numeric:tabular-nums}
.card .l{color:var(--muted);font-size:12px}
table{border-collapse:collapse;margin:6px 0;font-variant-numeric:tabular-nums}
th,td{border-bottom:1px solid var(--line);padding:3px 9px;text-align:left;vertical-align:top}
th{background:var(--head);font-weight:600}td.r,th.r{text-align:right}
code,.mono{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:12.5px}
.why{color:var(--muted);font-size:12px}
#attackers{width:100%;table-layout:fixed}#attackers td{overflow-wrap:anywhere}
.cols{display:flex;flex-wrap:wrap;gap:28px;align-items:flex-start}
svg{display:block;width:100%;max-width:1200px;height:auto;background:var(--card);
border:1px solid var(--line);border-radius:6px}
svg text{fill:var(--muted);font-size:11px}svg .grid{stroke:var(--line)}
.s0{fill:var(--c0)}.s1{fill:var(--c1)}.s2{fill:var(--c2)}.s3{fill:var(--c3)}.s4{fill:var(--c4)}
.so{fill:var(--other)}.sb{fill:var(--ban)}
.key{display:inline-block;width:10px;height:10px;border-radius:2px;margin:0 4px 0 12px}
.k0{background:var(--c0)}.k1{background:var(--c1)}.k2{background:var(--c2)}.k3{background:var(--c3)}
.k4{background:var(--c4)}.ko{background:var(--other)}.kb{background:var(--ban)}
td.mine{font-weight:700;outline:2px solid var(--c1);outline-offset:-2px}
@media print{:root{--bg:#fff;--fg:#000;--muted:#444;--line:#bbb;--card:#fff;--head:#eee}
body{padding:0;font-size:11px}svg{border-color:#999}h2{break-after:avoid}
table,svg,.cards{break-inside:avoid}tr{break-inside:avoid}}
)";

// Groups digits in threes from the right: a comma goes before digit i when the digits still to
// come are a multiple of three. For 1234567 that is at i = 1 (six left) and i = 4 (three left),
// giving 1,234,567. The test i > 0 keeps 123456 from starting with a comma.
std::string number(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Formats a time in the zone of the host that runs the scan. The form has to fit the 48 bytes with
// its terminator: strftime leaves the buffer's contents unspecified when it does not. The longest
// form used here makes 19 characters.
std::string local(std::time_t t, const char* form = "%Y-%m-%d %H:%M:%S") {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[48];
  std::strftime(text, sizeof text, form, &tm);
  return text;
}

// Names a length exactly, in the largest unit that divides it without a remainder: 86400 is "1
// day", 90000 is "25 hours", 5400 is "90 minutes" and 61 stays "61 seconds".
std::string length_of(std::int64_t seconds) {
  auto unit = [](std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // The lower bound is needed because 0 divides evenly by each unit; without it a length of 0
  // would read "0 days" instead of falling through to "0 seconds".
  if (seconds % 86400 == 0 && seconds >= 86400) return unit(seconds / 86400, "day", "days");
  if (seconds % 3600 == 0 && seconds >= 3600) return unit(seconds / 3600, "hour", "hours");
  if (seconds % 60 == 0 && seconds >= 60) return unit(seconds / 60, "minute", "minutes");
  return unit(seconds, "second", "seconds");
}

// Unlike length_of this rounds, as a span between two log lines is seldom a whole number of hours.
// Each unit starts at two of it: 172800 seconds give "2.0 days", 9000 give "2.5 hours", and 7199
// still count as "119 minutes", the odd seconds dropped.
std::string span_of(std::int64_t seconds) {
  char text[64];
  if (seconds >= 2 * 86400) {
    std::snprintf(text, sizeof text, "%.1f days", static_cast<double>(seconds) / 86400);
  } else if (seconds >= 2 * 3600) {
    std::snprintf(text, sizeof text, "%.1f hours", static_cast<double>(seconds) / 3600);
  } else {
    std::snprintf(text, sizeof text, "%lld minutes", static_cast<long long>(seconds / 60));
  }
  return text;
}

// The items are escaped here and the separators are not, so the result goes to page::raw. Passing
// it to page::text would escape it twice and show "&amp;" where the data has "&".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + html_escaped(i);
  return out;
}

// Owns the page's string while it grows. The choice between raw() and text() is the rule to keep
// when adding output: a string from the data either goes through text() or is escaped by the
// caller first.
class page {
 public:
  // Appends as it stands, so the caller answers for the markup and for any data already joined
  // into it.
  void raw(std::string_view s) { out_ += s; }
  void text(std::string_view s) { out_ += html_escaped(s); }
  // A figure of the summary: its value shown and in data-figure.
  void card(const char* figure, std::uint64_t value, const char* label) {
    // figure and label are written without escaping, which holds as long as callers pass literals.
    // A value of 1234567 gives data-value="1234567" for programs and 1,234,567 for the reader.
    out_ += "<div class=\"card\"><span class=\"n\" data-figure=\"";
    out_ += figure;
    out_ += "\" data-value=\"" + std::to_string(value) + "\">" + number(value) +
            "</span><span class=\"l\">" + label + "</span></div>";
  }
  void card_text(const std::string& value, const char* label) {
    // The value is a finished phrase rather than a count, so there is no data-figure to read it
    // by.
    out_ += "<div class=\"card\"><span class=\"n\">" + html_escaped(value) +
            "</span><span class=\"l\">" + label + "</span></div>";
  }
  // Gives direct access for the timeline, which appends formatted pieces, and for render_html,
  // which reserves room and at the end moves the string out.
  std::string& out() { return out_; }

 private:
  std::string out_;
};

void summary(page& p, const report_data& d) {
  p.raw("<div class=\"cards\" id=\"summary\">");
  p.card("files", d.files.size(), "files read");
  p.card("lines", d.lines, "lines read");
  p.card("matched", d.matched, "failure lines");
  p.card("addresses", d.addresses, "addresses counted");
  p.card("bans", d.bans, "bans");
  p.card("whitelisted", d.whitelisted, "whitelisted lines");
  p.card("while_banned", d.while_banned, "failures while banned");
  p.card("unmatched", d.unmatched, "unread service lines");
  // A last time of 0 means that no failure was counted; the span and the dates below would then be
  // drawn from the epoch.
  if (d.last > 0) {
    p.card_text(span_of(d.last - d.first), "span of the failures");
  }
  p.raw("</div>");
  if (d.last > 0) {
    // The offset shown is the one in force at the first failure, for example UTC+0200. The
    // attempts can outnumber the failure lines of the card above, since one line may sum up
    // several.
    p.raw("<p class=\"note\">Failures from " + local(d.first) + " to " + local(d.last) +
          " (times in the scanning host's zone, UTC" + local(d.first, "%z") + "); " +
          number(d.failures) + " attempts counted.</p>");
  } else {
    p.raw("<p class=\"note\">No failure was counted.</p>");
  }
}

// Draws two charts over one time axis: stacked failures above, bans begun below, each scaled to
// its own highest bucket. bucket_bans and each row of top_failures must be as long as
// other_failures, and top_keys as long as top_failures, because they are indexed together without
// a check.
void timeline(page& p, const report_data& d) {
  p.raw("<h2>When the failures came</h2>");
  // A width of 0 marks a scan without failures. Leaving here also keeps the step below from being
  // divided by a count of no buckets.
  if (d.bucket_seconds == 0) {
    p.raw("<p class=\"note\">Nothing to draw: no failure was counted.</p>");
    return;
  }
  const std::size_t buckets = d.other_failures.size();
  // Both maxima start at 1 because they are divisors later: a scan with failures but no bans would
  // otherwise divide by 0.
  std::uint64_t most = 1, most_bans = 1;
  for (std::size_t b = 0; b < buckets; ++b) {
    // The height of a bar is the whole stack, so the maximum is taken over the sum of the top
    // attackers and the others, not over single attackers.
    std::uint64_t sum = d.other_failures[b];
    for (const auto& t : d.top_failures) sum += t[b];
    most = std::max(most, sum);
    most_bans = std::max(most_bans, d.bucket_bans[b]);
  }
  // The plot's frame in the viewBox's units.
  constexpr double left = 64, right = 1188, top = 14, bottom = 226, bans_top = 246,
                   bans_bottom = 282, width = 1200, height = 308;
  // With 48 buckets a step is 1124 / 48, about 23.4 units.
  const double step = (right - left) / static_cast<double>(buckets);
  char buf[256];
  std::string& o = p.out();
  // snprintf cuts what does not fit in buf, which would leave broken markup, so only short pieces
  // of bounded length are formatted this way. The string behind c_str() is a temporary that lives
  // until the call has returned.
  std::snprintf(buf, sizeof buf,
                "<svg id=\"timeline\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
                "aria-label=\"failures and bans per %s\" data-buckets=\"%zu\" "
                "data-bucket-seconds=\"%lld\">",
                width, height, length_of(d.bucket_seconds).c_str(), buckets,
                static_cast<long long>(d.bucket_seconds));
  o += buf;
  // Five lines at quarters of the maximum, from the bottom up, as y grows downwards in SVG: g = 2
  // lies at 226 - 212 / 2 = 120. Labels are rounded to whole failures, so a maximum of 10 gives 0,
  // 3, 5, 8, 10, and a very small maximum repeats some.
  for (int g = 0; g <= 4; ++g) {
    const double y = bottom - (bottom - top) * g / 4.0;
    std::snprintf(buf, sizeof buf,
                  "<line class=\"grid\" x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"/>"
                  "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%s</text>",
                  left, right, y, y, left - 6, y + 4,
                  number(static_cast<std::uint64_t>(static_cast<double>(most) * g / 4.0 + 0.5))
                      .c_str());
    o += buf;
  }
  // The base line of the ban chart. Its highest bucket is the only number on that scale.
  std::snprintf(buf, sizeof buf,
                "<line class=\"grid\" x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\"/>"
                "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">bans</text>"
                "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%s</text>",
                left, right, bans_bottom, bans_bottom, left - 6, bans_bottom - 2, left - 6,
                bans_top + 8, number(most_bans).c_str());
  o += buf;
  const double scale = (bottom - top) / static_cast<double>(most);
  // The bar leaves 14 percent of the step as a gap, but is never thinner than one unit, so that
  // with about a thousand buckets or more it can still be seen.
  const double bar = std::max(1.0, step * 0.86);
  for (std::size_t b = 0; b < buckets; ++b) {
    const double x = left + step * static_cast<double>(b);
    double y = bottom;
    const std::time_t at = d.timeline_start + static_cast<std::time_t>(b) * d.bucket_seconds;
    // Puts one part on the stack. y is captured by reference and moves up with each call, so the
    // order of the calls is the order from the bottom up. With a maximum of 200, a part of 100 is
    // 106 units high and leaves y at 120 for the next.
    auto segment = [&](std::uint64_t n, const std::string& cls, const std::string& who) {
      // Returning early keeps the minimum height below from drawing a sliver for someone who sent
      // nothing in this bucket.
      if (n == 0) return;
      const double h = static_cast<double>(n) * scale;
      y -= h;
      // A tiny part is drawn at least 0.5 high, while y has moved by the true height, so the rest
      // of the stack stays to scale.
      std::snprintf(buf, sizeof buf,
                    "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">"
                    "<title>",
                    cls.c_str(), x, y, bar, std::max(h, 0.5));
      o += buf;
      // The title is appended to the string instead of going through buf, because a key's length
      // is not bounded here.
      o += local(at, "%Y-%m-%d %H:%M") + ": " + number(n) + " from " + html_escaped(who) +
           "</title></rect>";
    };
    // The number in the class picks the colour: the style sheet defines s0 to s4 for the chart and
    // k0 to k4 for the legend. Raising timeline_top needs more of both.
    for (std::size_t t = 0; t < d.top_failures.size(); ++t) {
      segment(d.top_failures[t][b], "s" + std::to_string(t), d.top_keys[t]);
    }
    segment(d.other_failures[b], "so", "the others");
    if (d.bucket_bans[b] > 0) {
      // The ban chart is 36 units high: with 4 bans in the fullest bucket, a single ban is 9
      // units. As y points to the top edge of a rectangle, h is taken off the base line.
      const double h = static_cast<double>(d.bucket_bans[b]) * (bans_bottom - bans_top) /
                       static_cast<double>(most_bans);
      std::snprintf(buf, sizeof buf,
                    "<rect class=\"sb\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">"
                    "<title>%s: %s bans</title></rect>",
                    x, bans_bottom - h, bar, std::max(h, 0.5),
                    local(at, "%Y-%m-%d %H:%M").c_str(), number(d.bucket_bans[b]).c_str());
      o += buf;
    }
  }
  // About six labels along the time axis, each on a bucket's start.
  const std::size_t every = std::max<std::size_t>(1, (buckets + 5) / 6);
  // Buckets of a day or longer are labelled by date alone; shorter ones need the hour, and leave
  // out the year to stay narrow.
  const char* form = d.bucket_seconds >= 86400 ? "%Y-%m-%d" : "%m-%d %H:%M";
  for (std::size_t b = 0; b < buckets; b += every) {
    const double x = left + step * static_cast<double>(b);
    std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.0f\">%s</text>", x, height - 8,
                  local(d.timeline_start + static_cast<std::time_t>(b) * d.bucket_seconds, form)
                      .c_str());
    o += buf;
  }
  o += "</svg><p class=\"note\">Failures per " + length_of(d.bucket_seconds) + ", stacked:";
  // The legend follows the stacking order, so position t here has the colour of segment t in the
  // bars.
  for (std::size_t t = 0; t < d.top_keys.size(); ++t) {
    o += "<span class=\"key k" + std::to_string(t) + "\"></span><span class=\"mono\">" +
         html_escaped(d.top_keys[t]) + "</span>";
  }
  o += "<span class=\"key ko\"></span>all others<span class=\"key kb\"></span>bans begun</p>";
}

void files_and_limits(page& p, const report_data& d) {
  p.raw("<h2>What was read, and the limits it was counted with</h2><div class=\"cols\"><table "
        "id=\"files\"><tr><th>File</th><th class=\"r\">Lines</th><th>Read as</th></tr>");
  for (const auto& f : d.files) {
    p.raw("<tr><td class=\"mono\">");
    p.text(f.path);
    p.raw("</td><td class=\"r\" data-lines=\"" + std::to_string(f.lines) + "\">" +
          number(f.lines) + "</td><td>");
    p.text(f.watch);
    p.raw("</td></tr>");
  }
  p.raw("</table><table id=\"limits\"><tr><th>Watch</th><th>Service</th><th class=\"r\">Fail "
        "limit</th><th>Window</th><th>Ban</th><th class=\"r\">Growth</th><th>Counted per</th>"
        "</tr>");
  for (const auto& w : d.watches) {
    char growth[32];
    // %g drops trailing zeros: a growth of 2 is shown as 2x and 1.5 as 1.5x.
    std::snprintf(growth, sizeof growth, "%g", w.growth);
    p.raw("<tr><td>");
    p.text(w.name);
    p.raw("</td><td>");
    p.text(w.service);
    // The interval and the duration go to length_of as seconds, so 600 is shown as "10 minutes".
    // The limits stay exact here, since a reader may copy them into a configuration.
    p.raw("</td><td class=\"r\">" + std::to_string(w.lim.fail_limit) + "</td><td>" +
          length_of(w.lim.fail_interval) + "</td><td>" + length_of(w.lim.ban_duration) +
          "</td><td class=\"r\">" + growth + "x</td><td>IPv4 /" + std::to_string(w.v4_prefix) +
          ", IPv6 /" + std::to_string(w.v6_prefix) + "</td></tr>");
  }
  p.raw("</table></div>");
}

// One row per entry, in the order the data has them: the rank is just the position, so the list
// must arrive sorted. The fixed column widths let a long address or log line wrap inside its cell
// instead of widening the table.
void attackers(page& p, const report_data& d) {
  p.raw("<h2>Who came most</h2><p class=\"note\">The " + number(d.attackers.size()) + " of " +
        number(d.addresses) + " addresses (or prefixes counted) with the most failures; at most " +
        std::to_string(attackers_shown) + " are listed. Why a ban began: the line that reached "
        "the limit, the first " + std::to_string(causes_shown) + " bans of each.</p>"
        "<table id=\"attackers\"><colgroup><col style=\"width:40px\"><col style=\"width:12%\">"
        "<col style=\"width:76px\"><col style=\"width:50px\"><col style=\"width:150px\">"
        "<col style=\"width:150px\"><col style=\"width:20%\"><col></colgroup>"
        "<tr><th class=\"r\">#</th><th>Address</th><th class=\"r\">"
        "Failures</th><th class=\"r\">Bans</th><th>First seen</th><th>Last seen</th><th>Services "
        "and patterns</th><th>Why banned</th></tr>");
  for (std::size_t i = 0; i < d.attackers.size(); ++i) {
    const auto& a = d.attackers[i];
    // The key is escaped for the attribute as well as for the cell; a bare quote in it would end
    // the attribute early.
    p.raw("<tr data-key=\"" + html_escaped(a.key) + "\" data-failures=\"" +
          std::to_string(a.failures) + "\" data-bans=\"" + std::to_string(a.bans) +
          "\"><td class=\"r\">" + std::to_string(i + 1) + "</td><td class=\"mono\">" +
          html_escaped(a.key) + "</td><td class=\"r\">" + number(a.failures) +
          "</td><td class=\"r\">" + number(a.bans) + "</td><td>" + local(a.first) + "</td><td>" +
          local(a.last) + "</td><td>" + joined(a.services) + ": <span class=\"mono\">" +
          joined(a.patterns) + "</span></td><td class=\"why\">");
    // The first ban's line itself; the others where they are.
    for (std::size_t c = 0; c < a.causes.size(); ++c) {
      const auto& why = a.causes[c];
      p.raw("<div><span class=\"mono\">");
      p.text(why.file);
      // File and line are written as path:line. The offence number is shown from the second on, as
      // a first offence is the plain case.
      p.raw(":" + std::to_string(why.line) + "</span> at " + local(why.time) +
            (why.offence > 1 ? " (offence " + std::to_string(why.offence) + ")" : std::string()) +
            ", until " + local(why.lifts_at));
      if (c == 0) {
        p.raw("<br><span class=\"mono\">");
        // The text is cut to 160 bytes before it is escaped. Cutting afterwards could split an
        // entity such as "&lt;" in the middle.
        p.text(why.text.size() > 160 ? why.text.substr(0, 160) + "..." : why.text);
        p.raw("</span>");
      }
      p.raw("</div>");
    }
    // Compared before subtracting, because both are unsigned. With 7 bans and 3 causes kept, the
    // row ends in "and 4 more".
    if (a.bans > a.causes.size()) {
      p.raw("<div>and " + number(a.bans - a.causes.size()) + " more</div>");
    }
    p.raw("</td></tr>");
  }
  p.raw("</table>");
}

void where_from(page& p, const report_data& d) {
  p.raw("<h2>Which services and patterns, which networks</h2><div class=\"cols\">"
        "<table id=\"patterns\"><tr><th>Service</th><th>Pattern</th><th class=\"r\">Failure "
        "lines</th><th class=\"r\">Whitelisted</th></tr>");
  for (const auto& r : d.patterns) {
    // data-lines is the sum of counted and whitelisted lines, while the two columns show them
    // apart: 90 counted and 10 whitelisted give data-lines="100".
    p.raw("<tr data-service=\"" + html_escaped(r.service) + "\" data-pattern=\"" +
          html_escaped(r.name) + "\" data-lines=\"" + std::to_string(r.failures + r.whitelisted) +
          "\"><td>" + html_escaped(r.service) + "</td><td class=\"mono\">" +
          html_escaped(r.name) + "</td><td class=\"r\">" + number(r.failures) +
          "</td><td class=\"r\">" + number(r.whitelisted) + "</td></tr>");
  }
  p.raw("</table>");
  // Writes the IPv4 and the IPv6 table alike. all is the number of networks found and rows the cut
  // list, so a heading can say 40 above 25 rows. id and title go out unescaped and must be
  // literals.
  auto networks = [&](const char* id, const char* title, std::uint64_t all,
                      const std::vector<report_data::count_row>& rows) {
    p.raw(std::string("<table id=\"") + id + "\" data-count=\"" + std::to_string(all) +
          "\"><tr><th>" + title + " (" + number(all) + "; the first " +
          std::to_string(networks_shown) + ")</th><th class=\"r\">Failures</th><th class=\"r\">"
          "Addresses</th><th class=\"r\">Bans</th></tr>");
    for (const auto& r : rows) {
      p.raw("<tr data-key=\"" + html_escaped(r.name) + "\" data-failures=\"" +
            std::to_string(r.failures) + "\"><td class=\"mono\">" + html_escaped(r.name) +
            "</td><td class=\"r\">" + number(r.failures) + "</td><td class=\"r\">" +
            number(r.addresses) + "</td><td class=\"r\">" + number(r.bans) + "</td></tr>");
    }
    p.raw("</table>");
  };
  networks("v4-networks", "IPv4 /24", d.v4_network_count, d.v4_networks);
  networks("v6-networks", "IPv6 /64", d.v6_network_count, d.v6_networks);
  p.raw("</div>");
}

void other_limits(page& p, const report_data& d) {
  p.raw("<h2>What other limits would have done</h2><p class=\"note\">The same failures counted "
        "again by the same rules, with every watch's fail limit and window set to these (ban "
        "lengths, growth and prefixes as configured). Bans, and in brackets the addresses "
        "banned. The limits of this scan are outlined.</p><table id=\"other-limits\"><tr>"
        "<th>Fail limit</th>");
  // The columns are found from the data: each window length once, in the order it first appears.
  // Five results with windows 10, 60, 10, 60, 10 give the columns 10 and 60.
  std::vector<std::uint32_t> windows;
  for (const auto& o : d.other_limits) {
    if (std::find(windows.begin(), windows.end(), o.window_minutes) == windows.end()) {
      windows.push_back(o.window_minutes);
    }
  }
  for (const auto w : windows) p.raw("<th class=\"r\">window " + std::to_string(w) + " min</th>");
  p.raw("</tr>");
  // Relies on the results coming row by row: one fail limit with each window in the same order,
  // then the next limit. Six results with two windows make rows at i = 0, 2 and 4. Any other order
  // would put figures under the wrong heading. Without results there are no windows either, but
  // the loop ends before its step of 0 matters.
  for (std::size_t i = 0; i < d.other_limits.size(); i += windows.size()) {
    p.raw("<tr><th>" + std::to_string(d.other_limits[i].fail_limit) + " failures</th>");
    // The upper bound stops at the end of the list, so a last row that is not full is drawn short
    // instead of being read past the end.
    for (std::size_t j = i; j < std::min(i + windows.size(), d.other_limits.size()); ++j) {
      const auto& o = d.other_limits[j];
      // The class "mine" draws the outline that the note above promises; no cell has it when the
      // watches did not share one of these limits.
      p.raw(std::string("<td class=\"r") + (o.configured ? " mine" : "") + "\" data-limit=\"" +
            std::to_string(o.fail_limit) + "\" data-window=\"" + std::to_string(o.window_minutes) +
            "\" data-bans=\"" + std::to_string(o.bans) + "\" data-keys=\"" +
            std::to_string(o.keys_banned) + "\">" + number(o.bans) + " (" +
            number(o.keys_banned) + ")</td>");
    }
    p.raw("</tr>");
  }
  p.raw("</table>");
}

void whitelist(page& p, const report_data& d) {
  p.raw("<h2>What the whitelist kept from counting</h2>");
  // Both branches write an element with the id "whitelist" and its data-lines, so a program
  // reading the page finds the figure even when it is 0.
  if (d.whitelisted == 0) {
    p.raw("<p class=\"note\" id=\"whitelist\" data-lines=\"0\">No failure line came from a "
          "whitelisted address.</p>");
    return;
  }
  p.raw("<p class=\"note\" id=\"whitelist\" data-lines=\"" + std::to_string(d.whitelisted) +
        "\">" + number(d.whitelisted) + " failure lines from " +
        number(d.whitelisted_address_count) + " whitelisted addresses counted nothing; the " +
        "first " + std::to_string(whitelisted_shown) + ":</p><table id=\"whitelisted\"><tr>"
        "<th>Address</th><th>Service</th><th class=\"r\">Failure lines</th></tr>");
  for (const auto& r : d.whitelisted_addresses) {
    p.raw("<tr data-key=\"" + html_escaped(r.name) + "\" data-failures=\"" +
          std::to_string(r.failures) + "\"><td class=\"mono\">" + html_escaped(r.name) +
          "</td><td>" + html_escaped(r.service) + "</td><td class=\"r\">" + number(r.failures) +
          "</td></tr>");
  }
  p.raw("</table>");
}

}  // namespace

// Makes text fit for element content and for quoted attributes alike, which is why both kinds of
// quotes are replaced too: a<b" becomes a&lt;b&quot;. It must be applied once, as a second pass
// would escape the ampersands of the first.
std::string html_escaped(std::string_view text) {
  std::string out;
  // Room for a few entities beyond the text itself; more of them just make the string grow.
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: {
        // Plain char may be signed; without the cast the bytes of UTF-8 letters would be negative,
        // compare below 0x20 and turn into question marks. As it is they pass unchanged, matching
        // the charset the page declares, while control bytes, tabs and line breaks among them,
        // become '?'.
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
      }
    }
  }
  return out;
}

std::string render_html(const report_data& d) {
  page p;
  // Reserves 256 KiB at the start, so that the many small appends seldom have to move the string.
  p.out().reserve(256 * 1024);
  p.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><meta name=\"color-scheme\" "
        "content=\"light dark\"><title>thornwalld --scan: what would have been banned</title>"
        "<style>");
  // The style sheet has to go in raw: browsers do not decode entities inside a style element, so
  // escaped quotes around the font names would break the rules.
  p.raw(style);
  p.raw("</style></head><body><h1>What thornwall would have banned</h1><div class=\"sub\">"
        "<code>thornwalld --scan</code> of ");
  // A single file is named by its path, escaped like other data; for none or several the count is
  // given, and the paths stand in the files table.
  if (d.files.size() == 1) {
    p.raw("<span class=\"mono\">");
    p.text(d.files[0].path);
    p.raw("</span>");
  } else {
    p.raw(number(d.files.size()) + " files");
  }
  char took[64];
  std::snprintf(took, sizeof took, ", read in %.2f s", d.seconds);
  p.raw(took);
  p.raw("</div>");
  summary(p, d);
  timeline(p, d);
  files_and_limits(p, d);
  other_limits(p, d);
  where_from(p, d);
  whitelist(p, d);
  attackers(p, d);
  p.raw("<p class=\"note\">Counted by the daemon's own patterns, whitelist and counting rules, "
        "timed by the log's own clock. Tables are cut at the length each states; the figures "
        "above them count everything.</p></body></html>\n");
  // The move is needed: out() returns a reference to a member, so a plain return would copy the
  // whole page. p is not used after this.
  return std::move(p.out());
}

}  // namespace quorvan::scan
