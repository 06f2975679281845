/*
 * Turns one reading of the figures registry into Prometheus text. render() wraps the registry in a
 * short-lived registry_collector, Collect() groups the readings into metric families, and the
 * library's serializer writes them out. Nothing is kept between calls.
 */
#include "metrics/exposition.hpp"

#include <prometheus/text_serializer.h>

namespace quorvan::metrics {
namespace {

prometheus::MetricType type_of(figures::kind k) {
  switch (k) {
    case figures::kind::counter: return prometheus::MetricType::Counter;
    case figures::kind::gauge: return prometheus::MetricType::Gauge;
    case figures::kind::histogram: return prometheus::MetricType::Histogram;
  }
  return prometheus::MetricType::Untyped;
}

}  // namespace

std::vector<prometheus::MetricFamily> registry_collector::Collect() const {
  std::vector<prometheus::MetricFamily> families;
  // read() gives them sorted by name: each family's samples follow each other.
  for (figures::reading& r : from_.read()) {
    // Looking at the last family is enough because of the sorting: readings a, a, b give two
    // families, with two samples and one. Help and type come from the first reading of a name.
    if (families.empty() || families.back().name != r.name) {
      families.push_back({r.name, std::move(r.help), type_of(r.kind), {}});
    }
    prometheus::ClientMetric& m = families.back().metric.emplace_back();
    m.label.reserve(r.labels.size());
    for (auto& [name, value] : r.labels) m.label.push_back({std::move(name), std::move(value)});
    switch (r.kind) {
      case figures::kind::counter: m.counter.value = r.value; break;
      case figures::kind::gauge: m.gauge.value = r.value; break;
      case figures::kind::histogram:
        m.histogram.sample_count = static_cast<std::uint64_t>(r.value);
        m.histogram.sample_sum = r.sum;
        m.histogram.bucket.reserve(r.buckets.size());
        // The registry's pair has the bound first, the library's bucket the count first. Counts
        // pass unchanged, so they must already be cumulative, as the format wants them.
        for (const auto& [bound, count] : r.buckets) m.histogram.bucket.push_back({count, bound});
        break;
    }
  }
  return families;
}

std::string render(const figures::registry& from) {
  return prometheus::TextSerializer().Serialize(registry_collector(from).Collect());
}

}  // namespace quorvan::metrics
