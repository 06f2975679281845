// The scan's report as one HTML page that needs nothing else: its style inline, its charts
// inline SVG drawn here, no script, light and dark as the reader's system asks, printable. Every
// text of a log or a command line is escaped: a log's lines are written by whoever attacks.
// Each figure also sits in a data- attribute (data-figure="lines", a table row's data-key and
// data-failures, ...), so that a program reads the page's figures without reading its prose.
// Plain functions without state; any thread may call them.
#ifndef THORNWALL_DAEMON_SCAN_REPORT_HTML_HPP
#define THORNWALL_DAEMON_SCAN_REPORT_HTML_HPP

#include <string>
#include <string_view>

#include "scan/report.hpp"

namespace quorvan::scan {

// The whole page.
std::string render_html(const report_data& data);

// text as HTML text or a quoted attribute's value: & < > " ' escaped, control characters
// shown as '?'.
std::string html_escaped(std::string_view text);

}  // namespace quorvan::scan

#endif  // THORNWALL_DAEMON_SCAN_REPORT_HTML_HPP
