/*
 * Turns the `whitelist` and `dns_servers` arrays of the configuration into options, and checks the
 * files those options name. Both readers go through the whole array: a bad item is reported under
 * its index and left out, so one run shows the mistakes of all items. Reading the configuration
 * does not open the whitelist's files; check() does that separately, and keeps only what is wrong
 * with them, not their entries.
 */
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

constexpr std::string_view file_tag = "file:";

// "ADDR:PORT", "[ADDR6]:PORT" or an address alone, as c-ares takes it: "ADDR:PORT" or
// "[ADDR6]:PORT". Fails saying why.
result<std::string> server_of(const std::string& text) {
  // The whole text is the host and 53 the port unless a form below splits them.
  std::string host = text, port = "53";
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return status::failed("no ']' after the IPv6 address");
    // "[2001:db8::1]:5353" gives host "2001:db8::1" and port "5353"; with nothing after the
    // bracket the port stays 53.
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
  // Rebuilt from the parsed values, so the result always carries a port, and brackets when the
  // address is IPv6: "::1" becomes "[::1]:53".
  return (a->is_v4 ? canonical : "[" + canonical + "]") + ":" + std::to_string(number);
}

}  // namespace

void read_whitelist(fields::reader& in, const toml::node& node, options& out) {
  const auto* entries = node.as_array();
  if (!entries) return in.wrong_type("whitelist", node, "an array of addresses and prefixes");
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const toml::node& item = *entries->get(i);
    const std::string name = "whitelist[" + std::to_string(i) + "]";
    std::string written;
    // Empty text is let through here so that read_entry() judges it like other entries.
    if (!in.text(name, item, /*may_be_empty=*/true, written)) continue;
    if (written.starts_with(file_tag)) {
      const std::string path = written.substr(file_tag.size());
      // An absolute path does not depend on the working directory, and always has a parent
      // directory, which the watch needs.
      if (path.empty() || path.front() != '/') {
        in.problem(item.source(), name + ": file: takes an absolute path, got \"" + path + "\"");
        continue;
      }
      if (std::find(out.files.begin(), out.files.end(), path) == out.files.end()) {
        out.files.push_back(path);
      }
    } else {
      result<entry> e = read_entry(written);
      if (!e) {
        in.problem(item.source(), name + ": " + e.cause());
        continue;
      }
      if (!e->is_name) {
        out.fixed.add(e->prefix);
      } else if (std::find(out.names.begin(), out.names.end(), e->name) == out.names.end()) {
        out.names.push_back(e->name);
      }
    }
    // Reached only by accepted entries. A repeated name or file is listed here again, though names
    // and files hold it once.
    out.written.push_back(written);
  }
}

void read_dns_servers(fields::reader& in, const toml::node& node, options& out) {
  const auto* servers = node.as_array();
  if (!servers) return in.wrong_type("dns_servers", node, "an array of \"ADDR:PORT\"");
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const toml::node& item = *servers->get(i);
    const std::string name = "dns_servers[" + std::to_string(i) + "]";
    std::string text;
    if (!in.text(name, item, /*may_be_empty=*/true, text)) continue;
    result<std::string> server = server_of(text);
    if (!server) {
      in.problem(item.source(), name + ": " + server.cause());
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
      // Only the bad lines matter here; the prefixes and names read along with them are dropped.
      for (auto& p : read_lines(read->text, path).problems) out.problems.push_back(std::move(p));
      continue;
    }
    const std::string dir = std::filesystem::path(path).parent_path().string();
    struct stat st {};
    // A missing file and a missing directory both come back from read_file() as missing, so the
    // directory is looked at to tell a file that may still appear from one that cannot be watched
    // for.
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
