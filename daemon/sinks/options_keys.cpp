/*
 * Reads the firewall's keys one by one into options; finish() then judges them together, since
 * early_drop may be read before firewall.
 */
#include "sinks/options_keys.hpp"

#include "sinks/names.hpp"

namespace quorvan::sinks {

bool read_key(fields::reader& in, const std::string& name, const toml::node& node,
              options& out) {
  if (name == "firewall") {
    // A refused name stays in out.kind, so "foo" beside early_drop = true also draws finish()'s
    // problem.
    if (in.text(name, node, /*may_be_empty=*/false, out.kind) && !is_firewall_name(out.kind)) {
      in.problem(node.source(),
                 "firewall must be \"ufw\" or \"nftables\", not " + fields::in_quotes(out.kind));
    }
    return true;
  }
  if (name == "forward") {
    bool on = false;
    // When flag() fails, forward stays unset and forwards() goes by the kind.
    if (in.flag(name, node, on)) out.forward = on;
    return true;
  }
  if (name == "early_drop") {
    if (in.flag(name, node, out.early_drop)) out.early_drop_at = in.place(node.source());
    return true;
  }
  return false;
}

void finish(const options& o, std::vector<std::string>& problems) {
  // ufw has no hook before connection tracking: the option would promise what it cannot do.
  if (o.early_drop && o.kind != "nftables") {
    // Reached without any firewall key too, as kind starts as "ufw".
    problems.push_back(o.early_drop_at +
                       ": early_drop = true needs firewall = \"nftables\" (firewall is \"" +
                       o.kind + "\")");
  }
}

}  // namespace quorvan::sinks
