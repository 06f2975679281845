/*
 * Checks the configuration's blocklist tables and turns the good ones into options. Each table is
 * read key by key, then its name and source are checked as a whole, and it is returned only when
 * neither step added a problem. Reading goes on after a problem, so one run reports what is wrong
 * in all the tables.
 */
#include "blocklists/table.hpp"

#include <set>

namespace quorvan::blocklists {

namespace {

std::string place(const std::string& origin, const toml::source_region& at) {
  return at.begin.line == 0 ? origin : origin + ":" + std::to_string(at.begin.line);
}

// The name becomes part of the kept copy's file name. Explicit ranges keep the test to ASCII,
// whatever the locale.
bool good_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<options> parse(const toml::node& tables, const std::string& origin, std::vector<std::string>& problems) {
  std::vector<options> out;
  const toml::array* array = tables.as_array();
  // Also what makes the unchecked as_table() in the loop valid.
  if (array == nullptr || !array->is_array_of_tables()) {
    problems.push_back(place(origin, tables.source()) + ": blocklist: expected an array of tables ([[blocklist]])");
    return out;
  }
  // Holds the names of rejected tables too, so a second use is reported even when the first was
  // left out.
  std::set<std::string> names;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::table& t = *(*array)[i].as_table();
    const std::string at = "blocklist[" + std::to_string(i) + "]";
    // Any growth past this count marks the table as bad.
    std::size_t before = problems.size();
    auto problem = [&](const toml::node& node, const std::string& what) {
      problems.push_back(place(origin, node.source()) + ": " + at + "." + what);
    };
    options o;
    o.origin = place(origin, t.source());
    for (auto&& [key, node] : t) {
      const std::string k(key.str());
      if (k == "name" || k == "url" || k == "file") {
        const auto* text = node.as_string();
        if (text == nullptr) {
          problem(node, k + ": expected a string");
          // The field keeps its default, so name = 5 is reported here and again by the name check
          // below.
          continue;
        }
        (k == "name" ? o.name : k == "url" ? o.url : o.file) = text->get();
      } else if (k == "allow_http") {
        const auto* flag = node.as_boolean();
        if (flag == nullptr) {
          problem(node, k + ": expected true or false");
          continue;
        }
        o.allow_http = flag->get();
      } else if (k == "refresh_minutes" || k == "max_entries") {
        const auto* number = node.as_integer();
        // At most 10,080 minutes, a week, or 10,000,000 entries. The range is tested on the signed
        // number, before the casts, where a negative one would turn into a huge count.
        const std::int64_t highest = k == "refresh_minutes" ? 7 * 24 * 60 : 10000000;
        if (number == nullptr || number->get() < 1 || number->get() > highest) {
          problem(node, k + ": expected a whole number from 1 to " + std::to_string(highest));
          continue;
        }
        if (k == "refresh_minutes") {
          o.refresh_minutes = static_cast<std::uint32_t>(number->get());
        } else {
          o.max_entries = static_cast<std::size_t>(number->get());
        }
      } else {
        problem(node, k + ": unknown key");
      }
    }
    if (!good_name(o.name)) {
      problems.push_back(o.origin + ": " + at + ".name: expected 1 to 64 letters, digits, '-' or '_'");
    } else if (!names.insert(o.name).second) {
      problems.push_back(o.origin + ": " + at + ".name: \"" + o.name + "\" is the name of another blocklist");
    }
    // Equal means both given or both missing. Past this test exactly one is set, so file.front()
    // below has a character to read.
    if (o.url.empty() == o.file.empty()) {
      problems.push_back(o.origin + ": " + at + ": give exactly one of url and file");
    } else if (!o.url.empty()) {
      const bool https = o.url.rfind("https://", 0) == 0, http = o.url.rfind("http://", 0) == 0;
      if (http && !o.allow_http) {
        problems.push_back(o.origin + ": " + at + ".url: http:// is refused unless allow_http = true (a list fetched "
                           "in the clear can be changed on its way)");
      } else if (!https && !http) {
        problems.push_back(o.origin + ": " + at + ".url: expected https://...");
      }
    } else if (o.file.front() != '/') {
      problems.push_back(o.origin + ": " + at + ".file: expected an absolute path");
    }
    if (problems.size() == before) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace quorvan::blocklists
