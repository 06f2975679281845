// The [metrics] table of the configuration: where the daemon serves its figures in the
// Prometheus text format (a TCP address on which GET /metrics answers, or a unix socket's path),
// and the file it writes them to for node_exporter's textfile collector. parse() (metrics/table.hpp)
// reads the table as the file gives it; check() adds what only this host can answer (is the
// textfile's folder there to write in). Plain functions without shared state; any thread may
// call them.
#ifndef THORNWALL_DAEMON_METRICS_OPTIONS_HPP
#define THORNWALL_DAEMON_METRICS_OPTIONS_HPP

#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace quorvan::metrics {

// Where GET /metrics is served: an IPv4 or IPv6 address and a port, or a unix socket's path.
struct listen_at {
  std::string host;  // a numeric address (IPv6 without brackets); or an absolute path
  int port = 0;      // 0: host is a unix socket's path
  std::string text() const;
  bool operator==(const listen_at&) const = default;
};

// "ADDRESS:PORT", "[IPV6]:PORT" (numeric addresses only: the daemon resolves no names) or an
// absolute path. Fails on anything else, saying what is wrong.
result<listen_at> parse_listen(const std::string& text);

struct options {
  std::optional<listen_at> listen;  // none: served only on a socket systemd hands over
  std::string textfile;             // "": none written
  std::string origin;               // "PATH:LINE" of the table, for check()'s problems
};

// What stops these options from working on this host: the textfile's folder missing or not a
// folder. Each problem as "PATH:LINE: metrics.KEY: what is wrong".
std::vector<std::string> check(const options& o);

}  // namespace quorvan::metrics

#endif  // THORNWALL_DAEMON_METRICS_OPTIONS_HPP
