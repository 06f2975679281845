/*
 * Collects benchmark results as the library reports them, then prints them as a Markdown table
 * that sets each case beside its floors and judges it against its target. ReportRuns keeps one
 * figure per function name and thread count, and print_table reads them back through figure(), so
 * it is of use only after the runs have been reported. The two sides meet only in the text that
 * key() builds.
 */
#include "summary.hpp"

#include <cstdio>
#include <iomanip>
#include <sstream>

namespace thornwall_bench {

// The thread count keeps runs of one function apart: "x" with 4 threads becomes "x@4".
std::string key(const std::string& name, int threads) {
  return name + "@" + std::to_string(threads);
}

// Stores results after the base class has printed them. A failed run sets errors_, which is not
// reset here, and leaves no figure.
void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  GetOutputStream().flush();  // keeps the lines in order with the library's own on stderr
  for (const auto& run : runs) {
    if (run.error_occurred) {
      errors_ = true;
      continue;
    }
    // With repetitions, the median stands for the case; otherwise its one run does.
    const bool median = run.run_type == Run::RT_Aggregate;
    // Mean, standard deviation and other aggregates are dropped.
    if (median && run.aggregate_name != "median") continue;
    Figure& f = figures_[key(run.run_name.function_name, static_cast<int>(run.threads))];
    // A stored median is not replaced by a single run, whichever order they arrive in; among
    // single runs the last one wins.
    if (f.median && !median) continue;
    f.median = median;
    // The multiplier is units per second, so 2.5 ms becomes 2.5 / 1000 * 1e9 = 2,500,000 ns.
    f.time_ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    f.counters.clear();
    for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
  }
}

// Looks up one number. "name@1#counter" selects that counter whatever bytes says; without a '#',
// bytes selects bytes_counter and otherwise the time is returned. On false, value is left
// untouched.
bool SummaryReporter::figure(const std::string& benchmark, bool bytes, double& value) const {
  const auto hash = benchmark.find('#');
  auto it = figures_.find(benchmark.substr(0, hash));
  if (it == figures_.end()) return false;
  const Figure& f = it->second;
  if (hash == std::string::npos && !bytes) {
    value = f.time_ns;
    return true;
  }
  auto counter =
      f.counters.find(hash == std::string::npos ? bytes_counter : benchmark.substr(hash + 1));
  if (counter == f.counters.end()) return false;
  value = counter->second;
  return true;
}

namespace {

std::string format_time(double ns) {
  char text[32];
  if (ns < 1e3) {
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(text, sizeof text, "%.1f µs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", ns / 1e9);
  }
  return text;
}

std::string format_figure(double value, bool bytes) {
  if (!bytes) return format_time(value);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f B", value);
  return text;
}

// Two decimals below 10, none from there on: 3.14159 gives "3.14x", 12.6 gives "13x".
std::string format_ratio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, ratio < 10 ? "%.2fx" : "%.0fx", ratio);
  return text;
}

}  // namespace

// Returns how many gaps the table has: one for each floor without a positive figure, and one for
// each row whose case is missing although a floor ran. A row where nothing ran is skipped and not
// counted, so a filtered run can still return 0.
int SummaryReporter::print_table(std::ostream& out, const std::vector<Row>& rows) const {
  int incomplete = 0;
  out << "| Case | thornwall | Floor | Floor figure | Ratio | Target |\n"
      << "|---|---:|---|---:|---:|---|\n";
  for (const auto& row : rows) {
    double value = 0;
    if (!figure(row.benchmark, row.bytes, value)) continue;
    std::string verdict;
    auto judge = [&](double measured) {
      // The limit itself passes: 120 against a limit of 120 is met.
      verdict = row.target.text + (measured <= row.target.limit ? ": met" : ": **missed**");
    };
    // Absolute limits need only the case's own figure; a ratio limit has to wait for the first
    // floor below.
    if (row.target.kind == Target::max_time_ns || row.target.kind == Target::max_bytes) {
      judge(value);
    }
    if (row.floors.empty()) {
      out << "| " << row.label << " | " << format_figure(value, row.bytes) << " | | | | " << verdict
          << " |\n";
      continue;
    }
    bool first = true;
    for (const auto& floor : row.floors) {
      double floor_value = 0;
      std::string floor_text = "(not run)";
      std::string ratio_text;
      // The check above zero also protects the division.
      if (figure(floor.benchmark, row.bytes, floor_value) && floor_value > 0) {
        floor_text = format_figure(floor_value, row.bytes);
        ratio_text = format_ratio(value / floor_value);
        // Only the first floor decides a ratio target. If it did not run, the verdict stays blank,
        // even when a later floor has a figure.
        if (first && row.target.kind == Target::max_ratio) judge(value / floor_value);
      } else {
        ++incomplete;
      }
      out << "| " << (first ? row.label : "") << " | "
          << (first ? format_figure(value, row.bytes) : "") << " | " << floor.label << " | "
          << floor_text << " | " << ratio_text << " | " << (first ? verdict : "") << " |\n";
      first = false;
    }
  }
  // Floors that ran while their case did not make an incomplete table as well.
  for (const auto& row : rows) {
    double value = 0;
    if (figure(row.benchmark, row.bytes, value)) continue;
    for (const auto& floor : row.floors) {
      if (figure(floor.benchmark, row.bytes, value)) {
        ++incomplete;
        // One gap per row, however many of its floors ran.
        break;
      }
    }
  }
  return incomplete;
}

}  // namespace thornwall_bench
