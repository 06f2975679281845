// The daemon's figures served while it runs: GET /metrics over HTTP (libmicrohttpd, on a thread
// of its own) on the [metrics] listen address, or on the socket systemd hands over under the
// name "metrics" (thornwalld-metrics.socket), and the textfile rewritten every 15 s for
// node_exporter's textfile collector (temporary file, sync, rename, sync of the folder: a
// collector never reads half a file). Each answer and each write reads the registry whole at
// that moment (metrics/exposition.hpp); the server keeps no figures of its own.
//
// Threads: start() and the destructor from the daemon's reading loop; the HTTP thread and the
// textfile's thread read the registry, which must outlive the server.
#ifndef THORNWALL_DAEMON_METRICS_SERVER_HPP
#define THORNWALL_DAEMON_METRICS_SERVER_HPP

#include <functional>
#include <memory>
#include <string>

#include "figures/registry.hpp"
#include "metrics/options.hpp"
#include "result.hpp"

namespace quorvan::metrics {

// The listening socket systemd handed over named "metrics" (FileDescriptorName=), or -1. Asked
// of the environment once per process: each start gets a copy of it, so a reload serves it
// again.
int handed_over();

class server {
 public:
  using log_fn = std::function<void(const std::string&)>;
  // Serves from on o.listen, or on the socket handed over (which then takes listen's place),
  // and starts the textfile's writes. Fails, with the cause, when the socket cannot be bound or
  // the server cannot start. Nothing to serve and no textfile: a server that does nothing.
  static result<std::unique_ptr<server>> start(const options& o, const figures::registry& from,
                                               log_fn log);
  ~server();  // stops serving, writes the textfile a last time, removes a unix socket it made
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Where it serves, as a log line says it ("127.0.0.1:9469", "the socket systemd handed
  // over"); "" when it serves nothing.
  const std::string& where() const;

 private:
  struct state;
  explicit server(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace quorvan::metrics

#endif  // THORNWALL_DAEMON_METRICS_SERVER_HPP
