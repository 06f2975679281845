#include "sinks/options_keys.hpp"

#include "sinks/names.hpp"

namespace quorvan::sinks {
namespace {

std::string place(const toml::source_region& at, const std::string& origin) {
  return at.begin.line == 0 ? origin : origin + ":" + std::to_string(at.begin.line);
}

std::string kind_of(const toml::node& node) {
  if (node.is_string()) return "a string";
  if (node.is_integer()) return "an integer";
  if (node.is_floating_point()) return "a floating-point number";
  if (node.is_table()) return "a table";
  if (node.is_array()) return "an array";
  return "another type";
}

}  // namespace

bool read_key(const std::string& name, const toml::node& node, const std::string& origin, options& out,
              std::vector<std::string>& problems) {
  auto wrong = [&](const std::string& what) { problems.push_back(place(node.source(), origin) + ": " + what); };
  if (name == "firewall") {
    const auto* text = node.as_string();
    if (text == nullptr) {
      wrong("firewall: expected a string, got " + kind_of(node));
    } else if (text->get().empty()) {
      wrong("firewall: must not be empty");
    } else {
      out.kind = text->get();
      if (!is_firewall_name(out.kind)) wrong("firewall must be \"ufw\" or \"nftables\", not \"" + out.kind + "\"");
    }
    return true;
  }
  if (name == "forward" || name == "early_drop") {
    const auto* flag = node.as_boolean();
    if (flag == nullptr) {
      wrong(name + ": expected a boolean (true or false), got " + kind_of(node));
    } else if (name == "forward") {
      out.forward = flag->get();
    } else {
      out.early_drop = flag->get();
      out.early_drop_at = place(node.source(), origin);
    }
    return true;
  }
  return false;
}

void finish(const options& o, std::vector<std::string>& problems) {
  // ufw has no hook before connection tracking: the option would promise what it cannot do.
  if (o.early_drop && o.kind != "nftables") {
    problems.push_back(o.early_drop_at + ": early_drop = true needs firewall = \"nftables\" (firewall is \"" + o.kind +
                       "\")");
  }
}

}  // namespace quorvan::sinks
