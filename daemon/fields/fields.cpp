/*
 * Turns single nodes of a parsed TOML document into checked C++ values. Each typed read first
 * looks at the node's type, then at its range or emptiness, and only then writes to the caller's
 * variable, so a default set beforehand survives a bad value. A failure goes through problem(),
 * directly or by way of wrong_type(), and becomes one line in the caller's vector. No read throws
 * or stops the next one, so the caller has to look at the returned bool or the growth of
 * problems().
 */
#include "fields/fields.hpp"

namespace quorvan::fields {
namespace {

// The type of a value as a message names it: "a string", "an integer".
std::string kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  // Reached by breaking out of the none case; the switch has no default, so a compiler that checks
  // enum switches can point out a type left unhandled.
  return "nothing";
}

}  // namespace

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string reader::place(const toml::source_region& at) const {
  return at.begin.line == 0 ? origin_ : origin_ + ":" + std::to_string(at.begin.line);
}

void reader::problem(const toml::source_region& at, const std::string& what) {
  problems_.push_back(place(at) + ": " + what);
}

void reader::wrong_type(const std::string& name, const toml::node& node, const char* expected) {
  problem(node.source(), name + ": expected " + expected + ", got " + kind_of(node));
}

bool reader::count(const std::string& name, const toml::node& node, std::int64_t lowest,
                   std::int64_t highest, std::uint32_t& out) {
  const auto* value = node.as_integer();
  if (!value) {
    wrong_type(name, node, "an integer");
    return false;
  }
  const std::int64_t n = value->get();
  if (n < lowest || n > highest) {
    problem(node.source(), name + ": must be from " + std::to_string(lowest) + " to " +
                               std::to_string(highest) + ", got " + std::to_string(n));
    return false;
  }
  // The cast keeps the value only if the caller's bounds lie within 0 to 4294967295; the check
  // above relies on them.
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool reader::number(const std::string& name, const toml::node& node, double lowest,
                    double highest, double& out) {
  const auto v = node.value<double>();  // an integer is a number too
  if (!v || !(node.is_floating_point() || node.is_integer())) {
    wrong_type(name, node, "a number");
    return false;
  }
  // Written as a negated "inside" test because TOML allows nan: its comparisons are false, so it
  // is refused here, where "below or above" would let it pass.
  if (!(*v >= lowest && *v <= highest)) {
    problem(node.source(), name + ": must be from " + std::to_string(static_cast<int>(lowest)) +
                               " to " + std::to_string(static_cast<int>(highest)) + ", got " +
                               std::to_string(*v));
    return false;
  }
  out = *v;
  return true;
}

bool reader::text(const std::string& name, const toml::node& node, bool may_be_empty,
                  std::string& out) {
  const auto* value = node.as_string();
  if (!value) {
    wrong_type(name, node, "a string");
    return false;
  }
  if (!may_be_empty && value->get().empty()) {
    problem(node.source(), name + ": must not be empty");
    return false;
  }
  out = value->get();
  return true;
}

bool reader::flag(const std::string& name, const toml::node& node, bool& out) {
  const auto* value = node.as_boolean();
  if (!value) {
    wrong_type(name, node, "a boolean (true or false)");
    return false;
  }
  out = value->get();
  return true;
}

void reader::each_table(const std::string& name, const toml::node& node,
                        const std::function<void(const std::string&, const toml::table&)>& each) {
  const auto* tables = node.as_array();
  if (!tables) return wrong_type(name, node, ("an array of tables ([[" + name + "]])").c_str());
  for (std::size_t i = 0; i < tables->size(); ++i) {
    const toml::node& item = *tables->get(i);
    // The index counts from 0 and includes items of a wrong type, so the second item of "jail" is
    // "jail[1]" whatever the first one was.
    const std::string at = name + "[" + std::to_string(i) + "]";
    if (const auto* table = item.as_table()) {
      each(at, *table);
    } else {
      // A wrong item costs one problem and the loop goes on to the tables after it.
      wrong_type(at, item, "a table");
    }
  }
}

}  // namespace quorvan::fields
