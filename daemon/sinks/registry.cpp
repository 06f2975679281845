/*
 * Keeps the table of firewalls and opens one from it: the name is looked up first, then the row's
 * access check is asked, and only then is a backend made.
 */
#include "sinks/registry.hpp"

#include <string>

#include "sinks/firewalls.hpp"
#include "sinks/names.hpp"
#include "sinks/nftables.hpp"

namespace quorvan::sinks {

const std::vector<firewall_kind>& firewall_kinds() {
  // Built on the first call and never changed after, so the pointers firewall_named() returns stay
  // valid for the life of the process.
  static const std::vector<firewall_kind> kinds{
      {"ufw", "one \"sudo ufw\" command per change (two with forward = true)", [] { return outcome{}; },
       ufw_backend},
      {"nftables", "sets ban4, ban6, host4 and host6 of table inet thornwall", nftables_access,
       [](const options& o) { return std::unique_ptr<backend>(std::make_unique<nftables_backend>(o)); }},
  };
  return kinds;
}

const firewall_kind* firewall_named(std::string_view name) {
  for (const firewall_kind& k : firewall_kinds()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

result<std::unique_ptr<backend>> open_firewall(const options& o) {
  const firewall_kind* kind = firewall_named(o.kind);
  const std::string quoted = "firewall = \"" + o.kind + "\"";
  if (!kind) return status::failed(quoted + ": no firewall of that name");
  // Reads the row, so it must come after the null test.
  if (const outcome may = kind->access(); !may.ok) return status::failed(quoted + ": " + may.cause);
  return kind->make(o);
}

}  // namespace quorvan::sinks
