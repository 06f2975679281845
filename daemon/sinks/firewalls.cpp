#include "sinks/firewalls.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>

#include "address/address.hpp"
#include "address/prefix_set.hpp"
#include "firewall/firewall.hpp"
#include "sinks/connections.hpp"
#include "sinks/program.hpp"

namespace quorvan::sinks {

namespace {

bool one_of(const std::string& said, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (said == t) return true;
  }
  return false;
}

class ufw final : public backend {
 public:
  explicit ufw(bool forward) : forward(forward) {}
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
        // Docker's and libvirt's forwarding is not ufw's input: the route rule keeps the address
        // from what the host forwards. A route rule that does not land leaves the input ban in
        // force, so the change stands, with the cause said.
        if (forward) {
          if (const outcome routed = ufw_route(ban, c.address, c.again); !routed.ok) {
            done.cause = "forwarded traffic " + std::string(ban ? "still passes" : "stays denied") + ": " + routed.cause;
          }
        }
        // ufw lets packets of established connections through before its own rules: the
        // address's open sessions end only when their conntrack entries go.
        if (ban) {
          const outcome dropped = drop_connections(c.address);
          if (!dropped.ok) done.cause += std::string(done.cause.empty() ? "" : "; ") + "its open connections stay: " + dropped.cause;
        }
        out.push_back(done);
      } else {
        out.push_back({false, answer.cause});
      }
    }
    return out;
  }

 private:
  bool forward;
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

std::unique_ptr<backend> ufw_backend(const options& o) { return std::make_unique<ufw>(o.forwards()); }

outcome ufw_route(bool deny, const std::string& address, bool again, const std::string& sudo) {
  const auto p = address::parse_prefix(address);
  if (!p) return {false, "not an address or prefix: \"" + address + "\""};
  const std::string target = address::to_text(*p);
  auto ufw_says = [&](std::initializer_list<const char*> verb) -> result<ran> {
    std::vector<std::string> words{sudo, "-n", "ufw", "route"};
    for (const char* w : verb) words.emplace_back(w);
    words.insert(words.end(), {"deny", "from", target});
    return run_program(std::move(words));
  };
  result<ran> done = deny ? ufw_says({"insert", "1"}) : ufw_says({"delete"});
  // ufw refuses position 1 unless a route rule of the address's family is there (an error,
  // nothing on standard output); prepend puts the rule at the top of that family's list.
  if (deny && done && done->said.find("Invalid position") != std::string::npos) done = ufw_says({"prepend"});
  if (!done) return {false, done.cause()};
  const std::string& said = done->said;
  if (deny ? one_of(said, {"Rule inserted\n", "Rule inserted (v6)\n", "Rule added\n", "Rule added (v6)\n"})
           : one_of(said, {"Rule deleted\n", "Rule deleted (v6)\n"})) {
    return {};
  }
  if (!deny && said.find("Could not delete non-existent rule") != std::string::npos) return {};
  if (deny && again && said.find("Skipping inserting existing rule") != std::string::npos) return {};
  return {false, "ufw route " + std::string(deny ? "insert 1 deny" : "delete deny") + " from " + target + " (" +
                     done->how() + "): " + (said.empty() ? std::string("no answer") : one_line(said))};
}
std::unique_ptr<backend> recording_backend() { return std::make_unique<recording>(); }

}  // namespace quorvan::sinks
