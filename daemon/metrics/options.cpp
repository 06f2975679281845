/*
 * Turns the [metrics] table into options and says what is wrong with them. parse() hands the table
 * to table_reader, which judges only the form of the values and passes listen on to
 * parse_listen(); check() later asks the file system about the folders. Both gather problems as
 * text instead of stopping at the first. Port 0 marks a unix socket throughout, which works
 * because parse_listen() refuses 0 as a TCP port.
 */
#include "metrics/options.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <charconv>
#include <cstring>

#include "metrics/table.hpp"

namespace quorvan::metrics {

// Gives IPv6 its brackets back, so that parse_listen() can read the result: host "::1" with port
// 9469 becomes "[::1]:9469".
std::string listen_at::text() const {
  if (port == 0) return host;
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

result<listen_at> parse_listen(const std::string& text) {
  if (!text.empty() && text.front() == '/') {
    // A path as long as sun_path would leave no room for its terminating NUL, which listen_on()
    // copies along with it.
    if (text.size() >= sizeof(sockaddr_un::sun_path)) {
      return status::failed("a unix socket's path must be shorter than " +
                            std::to_string(sizeof(sockaddr_un::sun_path)) + " bytes");
    }
    return listen_at{text, 0};
  }
  // The last colon, since IPv6 has its own: "[::1]:80" splits into "[::1]" and "80". Without
  // brackets, "::1:80" leaves the host "::1", which is refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return status::failed("expected ADDRESS:PORT, [IPV6]:PORT or an absolute path, not \"" + text + "\"");
  }
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Room for an IPv6 address, the larger of the two. Only inet_pton's verdict is used, not the
  // bytes.
  unsigned char bytes[16];
  const bool v4 = !bracketed && ::inet_pton(AF_INET, host.c_str(), bytes) == 1;
  const bool v6 = bracketed && ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
  if (!v4 && !v6) {
    return status::failed("\"" + host + "\" is not a numeric IPv4 address or a bracketed IPv6 one");
  }
  int port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end is compared too: "80x" is
  // refused. An empty text or a number too big for int sets error.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    return status::failed("the port must be a number from 1 to 65535, not \"" + port_text + "\"");
  }
  return listen_at{host, port};
}

namespace {

class table_reader {
 public:
  table_reader(const std::string& origin, std::vector<std::string>& problems)
      : origin_(origin), problems_(problems) {}

  std::optional<options> read(const toml::table& table) {
    options o;
    o.origin = place(table.source());
    // The caller's list may already hold problems from elsewhere, so only its growth tells whether
    // this table had any.
    const std::size_t before = problems_.size();
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      const auto* text = node.as_string();
      if (name != "listen" && name != "textfile") {
        problem(key.source(), "metrics." + name + ": unknown key");
      } else if (!text) {
        problem(node.source(), "metrics." + name + ": expected a string");
      } else if (name == "listen") {
        auto at = parse_listen(text->get());
        if (at) {
          o.listen = *at;
        } else {
          problem(node.source(), "metrics.listen: " + at.cause());
        }
      } else if (text->get().empty() || text->get().front() != '/') {
        problem(node.source(), "metrics.textfile: expected an absolute path");
      } else {
        o.textfile = text->get();
      }
    }
    if (problems_.size() != before) return std::nullopt;
    return o;
  }

 private:
  std::string place(const toml::source_region& at) const {
    return at.begin.line ? origin_ + ":" + std::to_string(at.begin.line) : origin_;
  }
  void problem(const toml::source_region& at, const std::string& what) {
    problems_.push_back(place(at) + ": " + what);
  }

  const std::string& origin_;
  std::vector<std::string>& problems_;
};

}  // namespace

std::optional<options> parse(const toml::table& table, const std::string& origin,
                             std::vector<std::string>& problems) {
  return table_reader(origin, problems).read(table);
}

std::vector<std::string> check(const options& o) {
  std::vector<std::string> problems;
  auto problem = [&](const std::string& what) {
    problems.push_back((o.origin.empty() ? std::string() : o.origin + ": ") + what);
  };
  if (!o.textfile.empty()) {
    // The last slash's position is the folder's length: "/a/b.prom" gives "/a". For "/b.prom" it
    // is 0, and the minimum of 1 keeps "/".
    const std::string folder = o.textfile.substr(0, std::max<std::size_t>(o.textfile.rfind('/'), 1));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      problem("metrics.textfile: cannot reach " + folder + ": " + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
      problem("metrics.textfile: " + folder + " is not a folder");
    }
  }
  // Only a unix socket has a folder to look for; a TCP address is first tried when the server
  // binds it.
  if (o.listen && o.listen->port == 0) {
    const std::string& path = o.listen->host;
    const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      problem("metrics.listen: no folder " + folder + " for the socket");
    }
  }
  return problems;
}

}  // namespace quorvan::metrics
