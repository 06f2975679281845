#include "allow/options.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "allow/entries.hpp"
#include "allow/file_read.hpp"
#include "allow/table.hpp"

namespace quorvan::allow {
namespace {

std::string place(const std::string& origin, const toml::source_region& at) {
  return at.begin.line == 0 ? origin : origin + ":" + std::to_string(at.begin.line);
}

constexpr std::string_view file_tag = "file:";

// The type of a value as a message names it, as the configuration's other keys name it.
std::string kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// "ADDR:PORT", "[ADDR6]:PORT" or an address alone, as c-ares takes it: "ADDR:PORT" or
// "[ADDR6]:PORT". Fails saying why.
result<std::string> server_of(const std::string& text) {
  std::string host = text, port = "53";
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return status::failed("no ']' after the IPv6 address");
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return status::failed("':PORT' must follow ']'");
      port = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto a = address::parse(host);
  if (!a) return status::failed("\"" + host + "\" is not an address (a server is asked by address)");
  int number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
    return status::failed("the port must be a number from 1 to 65535, got \"" + port + "\"");
  }
  const std::string canonical = address::to_text(*a);
  return (a->is_v4 ? canonical : "[" + canonical + "]") + ":" + std::to_string(number);
}

}  // namespace

void read_whitelist(const toml::node& node, const std::string& origin, options& out,
                    std::vector<std::string>& problems) {
  const auto* entries = node.as_array();
  if (!entries) {
    problems.push_back(place(origin, node.source()) +
                       ": whitelist: expected an array of addresses and prefixes, got " +
                       kind_of(node));
    return;
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const toml::node& item = *entries->get(i);
    const std::string at = place(origin, item.source()) + ": whitelist[" + std::to_string(i) + "]";
    const auto* text = item.as_string();
    if (!text) {
      problems.push_back(at + ": expected a string, got " + kind_of(item));
      continue;
    }
    const std::string& written = text->get();
    if (written.starts_with(file_tag)) {
      const std::string path = written.substr(file_tag.size());
      if (path.empty() || path.front() != '/') {
        problems.push_back(at + ": file: takes an absolute path, got \"" + path + "\"");
        continue;
      }
      if (std::find(out.files.begin(), out.files.end(), path) == out.files.end()) {
        out.files.push_back(path);
      }
    } else {
      result<entry> e = read_entry(written);
      if (!e) {
        problems.push_back(at + ": " + e.cause());
        continue;
      }
      if (!e->is_name) {
        out.fixed.add(e->prefix);
      } else if (std::find(out.names.begin(), out.names.end(), e->name) == out.names.end()) {
        out.names.push_back(e->name);
      }
    }
    out.written.push_back(written);
  }
}

void read_dns_servers(const toml::node& node, const std::string& origin, options& out,
                      std::vector<std::string>& problems) {
  const auto* servers = node.as_array();
  if (!servers) {
    problems.push_back(place(origin, node.source()) +
                       ": dns_servers: expected an array of \"ADDR:PORT\", got " + kind_of(node));
    return;
  }
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const toml::node& item = *servers->get(i);
    const std::string at =
        place(origin, item.source()) + ": dns_servers[" + std::to_string(i) + "]";
    const auto* text = item.as_string();
    if (!text) {
      problems.push_back(at + ": expected a string, got " + kind_of(item));
      continue;
    }
    result<std::string> server = server_of(text->get());
    if (!server) {
      problems.push_back(at + ": " + server.cause());
      continue;
    }
    out.dns_servers.push_back(std::move(*server));
  }
}

check_report check(const options& o) {
  check_report out;
  for (const std::string& path : o.files) {
    result<file_text> read = read_file(path);
    if (!read) {
      out.problems.push_back("whitelist: " + read.cause());
      continue;
    }
    if (!read->missing) {
      for (auto& p : read_lines(read->text, path).problems) out.problems.push_back(std::move(p));
      continue;
    }
    const std::string dir = std::filesystem::path(path).parent_path().string();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.problems.push_back("whitelist: " + path + " does not exist, nor does its directory " +
                             dir + " (the directory is watched for the file, so it must exist)");
    } else {
      out.notes.push_back("whitelist: " + path + " does not exist yet; it is read when it appears");
    }
  }
  return out;
}

}  // namespace quorvan::allow
