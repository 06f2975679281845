#include "sinks/firewalls.hpp"

#include <string_view>

#include "firewall/firewall.hpp"
#include "sinks/connections.hpp"

namespace quorvan::sinks {

namespace {

class ufw final : public backend {
 public:
  std::string kind() const override { return "ufw"; }
  outcome start(const std::vector<change>&) override { return {}; }
  bool one_at_a_time() const override { return true; }

  std::vector<outcome> apply(const std::vector<change>& batch) override {
    std::vector<outcome> out;
    out.reserve(batch.size());
    for (const auto& c : batch) {
      const bool ban = c.what == change::verb::ban;
      const firewall_answer answer = ban ? wall.deny(c.address) : wall.remove(c.address);
      // What ufw prints when the rule it is asked for is already as asked: after a crash that is
      // our own rule; otherwise it is someone else's, and lifting it later would be wrong.
      const std::string_view already =
          ban ? "Skipping inserting existing rule" : "Could not delete non-existent rule";
      if (answer.ok || (c.again && answer.cause.find(already) != std::string::npos)) {
        outcome done;
        // ufw lets packets of established connections through before its own rules: the
        // address's open sessions end only when their conntrack entries go.
        if (ban) {
          const outcome dropped = drop_connections(c.address);
          if (!dropped.ok) done.cause = "its open connections stay: " + dropped.cause;
        }
        out.push_back(done);
      } else {
        out.push_back({false, answer.cause});
      }
    }
    return out;
  }

 private:
  ufw_firewall wall;
};

class recording final : public backend {
 public:
  std::string kind() const override { return "recording"; }
  outcome start(const std::vector<change>&) override { return {}; }
  std::vector<outcome> apply(const std::vector<change>& batch) override {
    return std::vector<outcome>(batch.size());
  }
};

}  // namespace

std::unique_ptr<backend> ufw_backend() { return std::make_unique<ufw>(); }
std::unique_ptr<backend> recording_backend() { return std::make_unique<recording>(); }

}  // namespace quorvan::sinks
