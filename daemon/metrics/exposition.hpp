// The registry of figures in the Prometheus text format (version 0.0.4), through prometheus-cpp's
// own serializer: every figure registered, whoever registered it, becomes a sample of its family
// (a counter, a gauge or a histogram with its buckets, count and sum), with its labels, at each
// reading. Nothing here names a figure: one a component registers later is served as it comes.
//
// prometheus-cpp's own registry is not used: it owns its metrics, so each of ours would be
// copied into it, and it has no figure whose value is asked at reading. Its Collectable is the
// seam it gives for a source of figures of one's own, and its serializer takes what that gives.
//
// Threads: any; a reading takes the registry's lock as registry::read() does.
#ifndef THORNWALL_DAEMON_METRICS_EXPOSITION_HPP
#define THORNWALL_DAEMON_METRICS_EXPOSITION_HPP

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "figures/registry.hpp"

namespace quorvan::metrics {

// The text format's content type, for an HTTP answer.
inline constexpr const char* content_type = "text/plain; version=0.0.4; charset=utf-8";

// The registry's figures, one family per name, as prometheus-cpp's serializers take them.
class registry_collector final : public prometheus::Collectable {
 public:
  explicit registry_collector(const figures::registry& from) : from_(from) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const figures::registry& from_;
};

// Every figure of from, as a scrape of GET /metrics gets it.
std::string render(const figures::registry& from);

}  // namespace quorvan::metrics

#endif  // THORNWALL_DAEMON_METRICS_EXPOSITION_HPP
