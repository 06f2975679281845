// Test support: a redis-server (or redis-sentinel) of the test's own, in a scratch directory,
// listening on loopback or on a unix socket only, never the machine's service; and a plain
// hiredis connection to look into it or to write what a peer would.
#ifndef THORNWALL_TESTS_SHARE_REDIS_SERVER_HPP
#define THORNWALL_TESTS_SHARE_REDIS_SERVER_HPP

#include <hiredis.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/fake_sudo.hpp"

namespace thornwall_tests {

// Where the Debian package puts it; "" when not installed.
std::string redis_server_program();
std::string redis_sentinel_program();

// A free TCP port on 127.0.0.1 (as free as the moment allows).
int free_port();

class redis_server {
 public:
  // extra_config: lines added to the configuration (ACL users, sentinel monitor lines). With
  // tcp, it listens on 127.0.0.1 at port(); else on socket() alone.
  explicit redis_server(bool tcp = false, std::string extra_config = "", bool sentinel = false);
  ~redis_server();
  redis_server(const redis_server&) = delete;
  redis_server& operator=(const redis_server&) = delete;

  // Starts it and waits until it answers (bounded); false with the log's tail in *why.
  bool start(std::string* why = nullptr);
  void stop();

  const std::string& socket() const { return socket_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT" or the socket's path, as [share] redis takes it.
  std::string address() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  bool tcp_;
  bool sentinel_;
  std::string socket_;
  int port_ = 0;
  std::string config_;
  pid_t pid_ = -1;
};

// A connection for the test itself: commands as argument lists, replies as text.
class redis_peek {
 public:
  explicit redis_peek(const redis_server& server);
  ~redis_peek();
  redis_peek(const redis_peek&) = delete;
  redis_peek& operator=(const redis_peek&) = delete;
  // The reply: a string, status, error or integer as text; an array's elements joined by '\n'
  // (one level); "(nil)" for nil; "(lost)" when the connection failed.
  std::string command(const std::vector<std::string>& args);
  // Redis's clock in milliseconds.
  long long now_ms();

 private:
  redisContext* context_ = nullptr;
};

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_SHARE_REDIS_SERVER_HPP
