/*
 * Turns the [share] table of the configuration into an options value and answers what the host
 * itself must say about the files it names. parse() runs a table_reader over the table, which
 * collects problems instead of stopping at the first, and gives options back only when it found
 * none. check() and warnings() work on the finished options: the first opens the secret files
 * through read_secret(), the second looks at the values alone. parse_endpoint() and
 * endpoint::text() are a pair, one reading an address and the other writing it in the same form.
 * Nothing is kept between calls.
 */
#include "share/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "share/sign.hpp"
#include "share/table.hpp"

namespace quorvan::share {
namespace {

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Text without blanks or control characters: it names a thing and is printed in log lines.
bool plain(const std::string& text) {
  // The unsigned char matters: where char is signed, the bytes of a UTF-8 name would be negative
  // and fail the 0x20 test. As it is, bytes from 0x80 up pass.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !text.empty();
}

// The end check refuses trailing text, so "6379x" fails though from_chars reads 6379 from it;
// empty text, "+80" and numbers too large for an int come back as errors. Port 0 is refused
// because endpoint uses it to mark a unix socket.
std::optional<int> parse_port(const std::string& text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Reads one table and is then spent: failed_ is never reset, so parse() makes a new reader for
// each call. It holds references to the caller's origin and problems, which must outlive it.
class table_reader {
 public:
  table_reader(const std::string& origin, std::vector<std::string>& problems)
      : origin_(origin), problems_(problems) {}

  std::optional<options> read(const toml::table& table) {
    options o;
    // Kept in the options so that check() and warnings(), which no longer have the table, can
    // still begin their lines with its place.
    o.origin = place(table.source());
    bool has_master = false;
    bool has_fleet = false;
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      if (name == "redis") {
        std::string text;
        if (text_of(name, node, text)) o.redis = endpoint_of(name, node, text, true);
      } else if (name == "sentinels") {
        read_sentinels(node, o);
      } else if (name == "sentinel_master") {
        has_master = true;
        read_plain(name, node, o.sentinel_master);
      } else if (name == "user") {
        read_plain(name, node, o.user);
      } else if (name == "password_file") {
        text_of(name, node, o.password_file);
      } else if (name == "key_file") {
        text_of(name, node, o.key_file);
      } else if (name == "key_prefix") {
        read_plain(name, node, o.key_prefix);
      } else if (name == "host_name") {
        // The length is looked at only once read_plain has taken the value, so a name with blanks
        // in it gets one problem, not two.
        if (read_plain(name, node, o.host_name) && o.host_name.size() > max_origin_bytes) {
          problem(node.source(), "share.host_name: longer than " +
                                     std::to_string(max_origin_bytes) + " bytes");
        }
      } else if (name == "publish" || name == "receive") {
        const auto* value = node.as_boolean();
        if (!value) {
          problem(node.source(), "share." + name + ": expected a boolean");
        } else {
          (name == "publish" ? o.publish : o.receive) = value->get();
        }
      } else if (name == "count_failures") {
        const auto* value = node.as_boolean();
        if (!value) {
          problem(node.source(), "share.count_failures: expected a boolean");
        } else {
          o.count_failures = value->get();
        }
      } else if (name == "fleet_fail_limit") {
        read_count(name, node, 2, 1000000, o.fleet_fail_limit);
        has_fleet = true;
      } else if (name == "fleet_window_minutes") {
        // A day at most: the stream holds a window's failures of the whole fleet.
        read_count(name, node, 1, 1440, o.fleet_window_minutes);
        has_fleet = true;
      } else if (name == "fleet_ban_minutes") {
        // The upper bound keeps the length in seconds within 32 bits: UINT32_MAX / 60 is 71582788
        // minutes, or 4294967280 seconds.
        read_count(name, node, 1, UINT32_MAX / 60, o.fleet_ban_minutes);
        has_fleet = true;
      } else if (name == "max_received_per_minute") {
        const auto* value = node.as_integer();
        if (!value || value->get() < 1 || value->get() > 1000000) {
          problem(node.source(),
                  "share.max_received_per_minute: expected an integer from 1 to 1000000");
        } else {
          o.max_received_per_minute = static_cast<std::uint32_t>(value->get());
        }
      } else {
        problem(key.source(), "share: unknown key " + in_quotes(name));
      }
    }
    // An address that did not parse also leaves redis and sentinels empty. Without the failed_
    // test, redis = "cache" would be reported once as malformed and again as not given; the later
    // tests of failed_ avoid such follow-on messages too.
    if (!o.redis && o.sentinels.empty() && !failed_) {
      problem(table.source(), "share: give redis (HOST:PORT or a socket path) or sentinels");
    }
    if (o.redis && !o.sentinels.empty()) {
      problem(table.source(), "share: give redis or sentinels, not both");
    }
    if (has_master && o.sentinels.empty() && !failed_) {
      problem(table.source(), "share: sentinel_master goes with sentinels");
    }
    // A user alone would send no AUTH at all and talk as the default user, silently.
    if (!o.user.empty() && o.password_file.empty()) {
      problem(table.source(), "share: user goes with password_file");
    }
    if (has_fleet && !o.count_failures && !failed_) {
      problem(table.source(), "share: fleet_fail_limit, fleet_window_minutes and "
                              "fleet_ban_minutes go with count_failures = true");
    }
    if (o.host_name.empty() && !failed_) {
      // One byte less than the buffer is offered, so the last stays zero and the name ends even if
      // gethostname cuts it without a terminator. The name is then at most 255 bytes, which is
      // max_origin_bytes, so it needs no length test of its own.
      char name[256] = {};
      if (::gethostname(name, sizeof name - 1) != 0 || !plain(name)) {
        problem(table.source(), "share: the machine's host name cannot be used; set host_name");
      } else {
        o.host_name = name;
      }
    }
    // Tests this reader's own flag, not whether problems is empty, since the caller's list may
    // already hold lines from elsewhere.
    if (failed_) return std::nullopt;
    return o;
  }

 private:
  std::string place(const toml::source_region& at) const {
    return at.begin.line == 0 ? origin_ : origin_ + ":" + std::to_string(at.begin.line);
  }

  // Sets failed_ along with the message, so whatever is reported here also makes read() return
  // nothing.
  void problem(const toml::source_region& at, const std::string& what) {
    problems_.push_back(place(at) + ": " + what);
    failed_ = true;
  }

  bool text_of(const std::string& name, const toml::node& node, std::string& out) {
    const auto* value = node.as_string();
    if (!value || value->get().empty()) {
      problem(node.source(), "share." + name + ": expected a string that is not empty");
      return false;
    }
    out = value->get();
    return true;
  }

  void read_count(const std::string& name, const toml::node& node, std::int64_t low,
                  std::int64_t high, std::uint32_t& out) {
    // as_integer gives null for a node of another type, so 60.0 or "60" is refused, not converted.
    // The range is tested on the 64-bit value, before the cast could wrap it.
    const auto* value = node.as_integer();
    if (!value || value->get() < low || value->get() > high) {
      problem(node.source(), "share." + name + ": expected an integer from " +
                                 std::to_string(low) + " to " + std::to_string(high));
    } else {
      out = static_cast<std::uint32_t>(value->get());
    }
  }

  bool read_plain(const std::string& name, const toml::node& node, std::string& out) {
    std::string text;
    if (!text_of(name, node, text)) return false;
    if (!plain(text)) {
      problem(node.source(), "share." + name + ": " + in_quotes(text) +
                                 " holds blanks or control characters");
      return false;
    }
    out = std::move(text);
    return true;
  }

  std::optional<endpoint> endpoint_of(const std::string& name, const toml::node& node,
                                      const std::string& text, bool unix_ok) {
    auto e = parse_endpoint(text, unix_ok);
    if (!e) {
      problem(node.source(), "share." + name + ": " + e.cause());
      return std::nullopt;
    }
    return *e;
  }

  void read_sentinels(const toml::node& node, options& o) {
    const auto* items = node.as_array();
    if (!items || items->empty()) {
      problem(node.source(), "share.sentinels: expected an array of HOST:PORT, not empty");
      return;
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      const std::string name = "sentinels[" + std::to_string(i) + "]";
      std::string text;
      // A bad element is reported and passed over, so one run names each bad sentinel by its
      // index, as in "share.sentinels[1]".
      if (!text_of(name, *items->get(i), text)) continue;
      if (auto e = endpoint_of(name, *items->get(i), text, false)) o.sentinels.push_back(*e);
    }
  }

  const std::string& origin_;
  std::vector<std::string>& problems_;
  bool failed_ = false;
};

}  // namespace

std::string endpoint::text() const {
  if (port == 0) return host;
  // An IPv6 host gets its brackets back: "::1" with port 6379 becomes "[::1]:6379", which
  // parse_endpoint() reads again. Without them it would refuse the text.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The first character decides the form: '/' a path, '[' a bracketed host, anything else HOST:PORT.
// A path is taken before colons are looked for, so it may contain them.
result<endpoint> parse_endpoint(const std::string& text, bool unix_ok) {
  auto fail = [&](const std::string& what) -> result<endpoint> {
    return status::failed(in_quotes(text) + " " + what);
  };
  if (!text.empty() && text[0] == '/') {
    if (!unix_ok) return fail("is a path; give HOST:PORT");
    return endpoint{text, 0};
  }
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("is not [IPV6]:PORT");
    }
    // For "[::1]:6379" close is 4: the host is the 3 characters from 1, "::1", and the port starts
    // at 6, past "]:".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      return fail(unix_ok ? "is neither HOST:PORT nor an absolute socket path"
                          : "is not HOST:PORT");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so a colon left in the host means an address without
    // brackets: "::1:6379" would give "::1" and 6379, but could equally be an address with no
    // port.
    if (host.find(':') != std::string::npos) return fail("is an IPv6 address: write [IPV6]:PORT");
  }
  if (!plain(host)) return fail("has no host, or blanks in it");
  const auto number = parse_port(port);
  if (!number) return fail("has no port from 1 to 65535");
  return endpoint{host, *number};
}

std::optional<options> parse(const toml::table& table, const std::string& origin,
                             std::vector<std::string>& problems) {
  return table_reader(origin, problems).read(table);
}

result<std::string> read_secret(const std::string& path) {
  auto fail = [&](const std::string& what) -> result<std::string> { return status::failed(what); };
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the file type
  // is refused further down. O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string text;
  std::string problem;
  // Asks about the open descriptor, not the path, so the type and mode tested belong to the very
  // file that is read. From here on failures are put in problem instead of returned, so that each
  // path reaches the close.
  if (::fstat(fd, &st) != 0) {
    problem = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = path + " is not a regular file";
  } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = path + " may be read by its group or others (mode " + mode +
              "); refused: chmod 0600 it, owned by the daemon's user";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        // Measured on what was read, not on st_size, so a file growing meanwhile is bounded too.
        // Exactly 65536 bytes pass, and text never holds more than one buffer beyond that.
        if (text.size() > 65536) {
          problem = path + " is too long for a secret";
          break;
        }
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        problem = "cannot read " + path + ": " + std::strerror(errno);
        break;
      }
    }
  }
  ::close(fd);
  if (!problem.empty()) return fail(problem);
  // Takes off one line ending, LF or CRLF: "abc\r\n" gives "abc", while "abc\n\n" keeps one line
  // feed. Other blanks stay, as they may belong to the secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

result<std::string> read_password(const options& o) {
  if (o.password_file.empty()) return std::string();
  auto text = read_secret(o.password_file);
  // A file that is empty or holds just a line ending is a failure, so an empty result can only
  // mean that no password file is configured.
  if (text && text->empty()) return status::failed(o.password_file + " holds no password");
  return text;
}

std::vector<std::string> check(const options& o) {
  std::vector<std::string> problems;
  // The password is read only to see whether it can be, then discarded. The key file is tried even
  // when this fails, so both problems show in one run.
  if (const auto password = read_password(o); !password) {
    problems.push_back((o.origin.empty() ? std::string() : o.origin + ": ") +
                       "share.password_file: " + password.cause());
  }
  if (const auto key = sign::read_key(o); !key) {
    problems.push_back((o.origin.empty() ? std::string() : o.origin + ": ") +
                       "share.key_file: " + key.cause());
  }
  return problems;
}

std::vector<std::string> warnings(const options& o) {
  std::vector<std::string> out;
  // Sentinels count as TCP without a look at their ports, because read_sentinels() accepts no
  // socket paths; for redis, port 0 marks a unix socket, which gets no warning.
  const bool tcp = !o.sentinels.empty() || (o.redis && o.redis->port != 0);
  if (tcp && o.key_file.empty()) {
    out.push_back((o.origin.empty() ? std::string() : o.origin + ": ") +
                  "share: bans and lifts travel over TCP unsigned: anyone who can reach Redis, or "
                  "the path to it, can ban or lift any address on every host; set key_file");
  }
  return out;
}

}  // namespace quorvan::share
