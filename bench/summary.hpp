// The suite's summary: every case beside its floor, measured in the same run, and their ratio.
// The reporter prints Google Benchmark's usual console lines and keeps each figure; the table is
// printed once all cases have run.
#ifndef THORNWALL_BENCH_SUMMARY_HPP
#define THORNWALL_BENCH_SUMMARY_HPP

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace thornwall_bench {

// A benchmark as the table names it: its registered name and the number of threads it ran on.
// A key followed by "#" and a counter's name stands for that counter of the benchmark: cases
// that run their contenders side by side report each contender's time per operation so.
std::string key(const std::string& name, int threads = 1);

// The counter a memory case sets: heap bytes per record.
inline constexpr const char* bytes_counter = "heap_bytes_per_record";

struct Floor {
  std::string label;
  std::string benchmark;  // a key()
};

struct Target {
  enum Kind { none, max_ratio, max_time_ns, max_bytes };
  Kind kind = none;
  double limit = 0;
  std::string text;  // how the table states it
};

struct Row {
  std::string label;
  std::string benchmark;  // a key()
  bool bytes = false;     // a memory case: the figure is heap_bytes_per_record, not time
  std::vector<Floor> floors;
  Target target;  // a max_ratio target is checked against the first floor
};

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override;

  bool errors() const { return errors_; }
  // Prints the table as Markdown. Rows whose case did not run (filtered out) are left out; the
  // result is how many rows had a case but lacked a floor figure, or the reverse.
  int print_table(std::ostream& out, const std::vector<Row>& rows) const;

 private:
  struct Figure {
    double time_ns = 0;
    std::map<std::string, double> counters;
    bool median = false;
  };
  bool figure(const std::string& benchmark, bool bytes, double& value) const;

  std::map<std::string, Figure> figures_;
  bool errors_ = false;
};

}  // namespace thornwall_bench

#endif  // THORNWALL_BENCH_SUMMARY_HPP
