/*
 * Writes a configuration file into a scratch directory, spawns redis or its sentinel on it, and
 * sends it commands through hiredis. Construction picks the port and writes the file; start() then
 * launches the process and polls it with PING, and stop(), which the destructor also calls, kills
 * and reaps it. A pid_ of -1 means there is no child to stop. redis_peek connects once, in its
 * constructor, and does not reconnect, so the server must be answering by then.
 */
#include "daemon/share/redis_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace thornwall_tests {

namespace {

std::string installed(const char* path) { return ::access(path, X_OK) == 0 ? path : ""; }

}  // namespace

std::string redis_server_program() { return installed("/usr/bin/redis-server"); }
std::string redis_sentinel_program() { return installed("/usr/bin/redis-sentinel"); }

int free_port() {
  // The port is left at 0 for bind, so the kernel picks a free one, which getsockname then reads
  // back. Closing the socket gives the port up again until redis binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

redis_server::redis_server(bool tcp, std::string extra_config, bool sentinel)
    : tcp_(tcp), sentinel_(sentinel) {
  socket_ = dir_.file("redis.sock");
  // On a unix socket alone port_ stays 0: "port 0" turns redis's TCP listener off, and redis_peek
  // takes 0 as the sign to use the socket.
  if (tcp_ || sentinel_) port_ = free_port();
  config_ = dir_.file(sentinel_ ? "sentinel.conf" : "redis.conf");
  std::string text = "daemonize no\nsupervised no\nsyslog-enabled no\n";
  text += "dir " + dir_.path() + "\nlogfile " + dir_.file("redis.log") + "\n";
  text += "bind 127.0.0.1\nprotected-mode no\n";
  text += "port " + std::to_string(port_) + "\n";
  if (!sentinel_) {
    text += "save \"\"\nappendonly no\n";
    text += "unixsocket " + socket_ + "\nunixsocketperm 700\n";
  }
  text += extra_config;
  write_file(config_, text);
}

redis_server::~redis_server() { stop(); }

std::string redis_server::address() const {
  return tcp_ ? "127.0.0.1:" + std::to_string(port_) : socket_;
}

bool redis_server::start(std::string* why) {
  const std::string program = sentinel_ ? redis_sentinel_program() : redis_server_program();
  std::vector<std::string> args{program, config_};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    if (why) *why = "cannot run " + program;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    redisContext* c = (tcp_ || sentinel_) ? redisConnect("127.0.0.1", port_)
                                          : redisConnectUnix(socket_.c_str());
    if (c && !c->err) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      const bool ok = r != nullptr;  // PONG, or NOAUTH where the default user is off
      if (r) freeReplyObject(r);
      redisFree(c);
      if (ok) return true;
    } else if (c) {
      redisFree(c);
    }
    int status = 0;
    // A child that has already exited ends the wait early. This call reaps it, so pid_ is cleared
    // to keep stop() from signalling a number that may have been reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (why) *why = "redis did not come up; its log:\n" + read_file(dir_.file("redis.log"));
  stop();
  return false;
}

void redis_server::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

redis_peek::redis_peek(const redis_server& server) {
  context_ = server.port() != 0 ? redisConnect("127.0.0.1", server.port())
                                : redisConnectUnix(server.socket().c_str());
}

redis_peek::~redis_peek() {
  if (context_) redisFree(context_);
}

namespace {

std::string text_of(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      // The length is passed because a reply may hold NUL bytes.
      return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (std::size_t i = 0; i < r->elements; ++i) {
        if (i) out.push_back('\n');
        out.append(text_of(r->element[i]));
      }
      return out;
    }
  }
  return "";
}

}  // namespace

std::string redis_peek::command(const std::vector<std::string>& args) {
  // hiredis cannot reuse a context after an error, so once the connection fails, later commands
  // also give "(lost)".
  if (!context_ || context_->err) return "(lost)";
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data()));
  if (!r) return "(lost)";
  std::string out = text_of(r);
  freeReplyObject(r);
  return out;
}

long long redis_peek::now_ms() {
  // TIME answers seconds and microseconds, so "1700000000\n123456" becomes 1700000000000 + 123 =
  // 1700000000123. Text without a line break, such as "(lost)", gives 0.
  const std::string t = command({"TIME"});
  const auto nl = t.find('\n');
  if (nl == std::string::npos) return 0;
  return std::stoll(t.substr(0, nl)) * 1000 + std::stoll(t.substr(nl + 1)) / 1000;
}

}  // namespace thornwall_tests
