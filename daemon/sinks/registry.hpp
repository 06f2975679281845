// The firewalls thornwalld bans through, each found by the name `firewall = "..."` gives it: a
// new backend is a file of its own and one row here. The start, the check (thornwalld --check)
// and a switch of firewall all go through this table, never through a name compared by hand.
#ifndef THORNWALL_DAEMON_SINKS_REGISTRY_HPP
#define THORNWALL_DAEMON_SINKS_REGISTRY_HPP

#include <memory>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "sinks/backend.hpp"
#include "sinks/options.hpp"

namespace quorvan::sinks {

struct firewall_kind {
  std::string_view name;      // as the configuration names it
  std::string_view summary;   // --check's line of what it changes, and how
  outcome (*access)();        // whether this process may change it: ok, or why not
  std::unique_ptr<backend> (*make)(const options&);  // o.kind is this row's name
};

// Every firewall, in the order of names.hpp.
const std::vector<firewall_kind>& firewall_kinds();
// The firewall of that name; null for a name no row has.
const firewall_kind* firewall_named(std::string_view name);
// A backend of the firewall o.kind names, for changes from this process, once its access is
// checked; the failure says which firewall and why.
result<std::unique_ptr<backend>> open_firewall(const options& o);

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_REGISTRY_HPP
