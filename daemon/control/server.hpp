// The control socket's server: the door through which thornwallctl sees and changes what the
// running daemon holds. It owns one thread, which polls the listening socket and every client
// with non-blocking I/O, a buffer and a deadline per client, so that a client that is slow, sends
// half a line or never reads its reply holds up nobody else; it is dropped at its deadline.
//
// Each peer's credentials are checked when it connects (SO_PEERCRED, and SO_PEERGROUPS for its
// supplementary groups as they were at connect time): root, the daemon's own uid and members of
// the control group may ask; anyone else gets one refusal line and a log line naming its uid and
// pid. Addresses in requests are checked as the daemon's own input is (address::canonical);
// only the canonical text reaches the backend, and a ban only of a host's address
// (address::why_not_host).
//
// Threads: start() and the destructor on any one thread. The backend's members and the log hook
// are called on the server's thread, one call at a time.
#ifndef THORNWALL_DAEMON_CONTROL_SERVER_HPP
#define THORNWALL_DAEMON_CONTROL_SERVER_HPP

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "result.hpp"

#include "control/protocol.hpp"

namespace quorvan::control {

// What a change asked for came to: done, with what was acted on when that is not the address
// asked (a prefix lifted for an address inside it; "" otherwise), or refused with the cause
// ("not banned", "whitelisted", the firewall's answer).
using change_result = quorvan::result<std::string>;
inline change_result done(std::string acted_on = {}) { return acted_on; }
inline change_result refused(std::string cause) { return status::failed(std::move(cause)); }

// The daemon as the control socket sees it. Implemented by the daemon's wiring; its members are
// called on the server's thread, never two at once by one server.
class backend {
 public:
  virtual ~backend() = default;
  virtual status_info status() = 0;
  virtual std::vector<ban_row> list() = 0;
  // The daemon's figures in the Prometheus text format.
  virtual std::string metrics() { return {}; }
  // The address is canonical text (address::canonical).
  virtual change_result ban(const std::string& canonical_address) = 0;
  virtual change_result unban(const std::string& canonical_address) = 0;
  virtual change_result forget(const std::string& canonical_address) = 0;
  // Lifts here as unban does, then on every host of the fleet; refused without sharing.
  virtual change_result unban_everywhere(const std::string& canonical_address) {
    (void)canonical_address;
    return refused("bans are not shared (no [share] in the configuration)");
  }
  // Lets an origin of the fleet that was held for flooding go; host has no control characters.
  virtual change_result release(const std::string& host) {
    (void)host;
    return refused("bans are not shared (no [share] in the configuration)");
  }
};

// Bounds on what clients may cost the daemon.
struct limits {
  // How long a client has to send each complete request, and to take each reply; idle
  // connections are dropped at the same deadline.
  std::chrono::milliseconds timeout{3000};
  // Connections held at once; one more is answered "too many clients" and closed.
  std::size_t max_clients = 64;
};

class socket_file;

class server {
 public:
  // Opens the control socket at path (see socket_file) for group (a group name; "" is the
  // daemon's own group) and starts the server's thread. Fails, saying why, when it cannot:
  // "unknown group NAME", "another thornwalld is running on PATH", an OS error with its path.
  // log receives one plain line per refusal, dropped client and change asked for.
  static quorvan::result<std::unique_ptr<server>> start(
      const std::string& path, const std::string& group, backend& daemon,
      std::function<void(const std::string&)> log, limits bounds = {});

  // Stops the thread (at once: it waits on the socket and a wake-up descriptor), closes every
  // client and removes the socket file.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

 private:
  struct client;
  server(backend& daemon, std::function<void(const std::string&)> log, limits bounds);

  void run();  // the server's thread
  void accept_clients(std::vector<client>& clients);
  void serve(client& c);  // answers the complete requests buffered; on the server's thread
  std::string answer(const client& c, const std::string& line);
  bool allowed(client& c) const;  // reads the peer's credentials into c

  backend& daemon_;                                // read-only after start
  std::function<void(const std::string&)> log_;    // read-only after start
  const limits bounds_;
  gid_t group_ = 0;                                // read-only after start
  uid_t own_uid_ = 0;                              // read-only after start
  std::unique_ptr<socket_file> socket_;            // read-only after start
  int wake_fd_ = -1;  // eventfd: written once by the destructor to stop the thread
  // After a failed accept (out of descriptors) the listener rests, so poll does not spin on it;
  // the server's thread alone uses it.
  std::chrono::steady_clock::time_point pause_accept_until_{};
  std::thread thread_;
};

}  // namespace quorvan::control

#endif  // THORNWALL_DAEMON_CONTROL_SERVER_HPP
