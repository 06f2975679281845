/*
 * Serves the registry's figures over HTTP and writes them to a file, each on its own thread.
 * server::start() takes a copy of the socket from handed_over(), or else makes one with
 * listen_on(), and gives it to libmicrohttpd, whose thread runs answer() for requests; with a
 * textfile set it also starts write_every(). Both ways call render() on the same registry. The
 * mutex guards only the stop flag, which the destructor sets before it joins the writer and stops
 * HTTP.
 */
#include "metrics/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "durable_file.hpp"
#include "metrics/exposition.hpp"
#include "thread_annotations.hpp"

namespace quorvan::metrics {
namespace {

constexpr auto textfile_every = std::chrono::seconds(15);

// A listening socket of its own on at, close-on-exec.
result<int> listen_on(const listen_at& at) {
  const bool unix_socket = at.port == 0;
  const bool v6 = !unix_socket && at.host.find(':') != std::string::npos;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (unix_socket) {
    auto* un = reinterpret_cast<sockaddr_un*>(&address);
    un->sun_family = AF_UNIX;
    // The extra byte is the NUL. It fits because parse_listen() refuses longer paths; a listen_at
    // built any other way must keep to the same limit.
    std::memcpy(un->sun_path, at.host.c_str(), at.host.size() + 1);
    length = sizeof(sockaddr_un);
    // A socket left by a daemon that died is ours to replace; anything else at the path stays.
    struct stat st {};
    // bind() fails on a path that exists, so an old socket has to go first. lstat does not follow
    // a symbolic link, which therefore counts as something else and stays.
    if (::lstat(at.host.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return status::failed(at.host + " exists and is not a socket");
      ::unlink(at.host.c_str());
    }
  } else if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(at.port));
    ::inet_pton(AF_INET6, at.host.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(at.port));
    ::inet_pton(AF_INET, at.host.c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return status::from_errno("cannot make a socket for " + at.text());
  const int one = 1;
  // Lets a restarted daemon bind its port while connections of the previous run are still in
  // TIME_WAIT.
  if (!unix_socket) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps "[::]:PORT" to IPv6, whatever the system's default, so that an IPv4 socket can hold the
  // same port.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // The order matters: bind() creates the socket's file, chmod opens it to owner and group, and
  // only listen() lets clients connect, so none gets in under the mode the umask left.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (unix_socket && ::chmod(at.host.c_str(), 0660) != 0) || ::listen(fd, 16) != 0) {
    // close() may overwrite errno, so the cause is kept first.
    const int cause = errno;
    ::close(fd);
    return status::from_errno("cannot listen on " + at.text(), cause);
  }
  return fd;
}

// Runs on libmicrohttpd's thread; cls is the registry that start() passed. MHD_NO makes the
// library close the connection.
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  const auto& from = *static_cast<const figures::registry*>(cls);
  // HEAD takes the same path as GET, so its headers match; the library leaves out the body.
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                   std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  unsigned code = MHD_HTTP_OK;
  std::string body;
  if (!get) {
    code = MHD_HTTP_METHOD_NOT_ALLOWED;
    body = "only GET /metrics\n";
  } else if (std::strcmp(url, "/metrics") != 0) {
    code = MHD_HTTP_NOT_FOUND;
    body = "the figures are at /metrics\n";
  } else {
    body = render(from);
  }
  // The response is sent after this function has returned and body is gone, hence the copy.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          code == MHD_HTTP_OK ? content_type : "text/plain");
  if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, "Allow", "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, code, response);
  // The queue holds a reference of its own, so this one is dropped whether or not queueing worked.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

int handed_over() {
  // The result has to be kept: the call below clears systemd's variables from the environment, and
  // a second one would find nothing.
  static const int fd = [] {
    char** names = nullptr;
    const int n = sd_listen_fds_with_names(/*unset_environment=*/1, &names);
    int found = -1;
    for (int i = 0; i < n; ++i) {
      // The first match wins, but the loop runs on, since each name has to be freed. The final 1
      // asks for a stream socket that is already listening.
      if (found < 0 && names && std::strcmp(names[i], "metrics") == 0 &&
          sd_is_socket(SD_LISTEN_FDS_START + i, AF_UNSPEC, SOCK_STREAM, 1) > 0) {
        found = SD_LISTEN_FDS_START + i;
        ::fcntl(found, F_SETFD, FD_CLOEXEC);
      }
      if (names) std::free(names[i]);
    }
    std::free(names);
    return found;
  }();
  return fd;
}

struct server::state {
  const figures::registry& from;
  log_fn log;
  std::string where;
  std::string unix_path;  // a socket this server made, removed when it goes
  MHD_Daemon* http = nullptr;
  std::string textfile;
  std::thread writer;
  mutex mtx;  // the writer's wait for a stop
  std::condition_variable wake;
  bool stopping GUARDED_BY(mtx) = false;

  explicit state(const figures::registry& f) : from(f) {}

  // failing belongs to the writer's loop and needs no lock. Ten failed writes in a row log one
  // line; a success arms the message again.
  void write_textfile(bool& failing) {
    if (replace_file(textfile, render(from))) {
      failing = false;
    } else if (!failing) {  // said once, until a write works again
      failing = true;
      log("metrics: cannot write " + textfile + ": " + std::strerror(errno));
    }
  }

  void write_every() {
    bool failing = false;
    waiting_hold hold(mtx);
    while (!stopping) {
      // The lock is not held during the write, so the destructor can set stopping without waiting
      // for the disk.
      hold.unlock();
      write_textfile(failing);
      hold.lock();
      // Counted from the end of a write, so a slow one delays the next instead of overlapping it.
      const auto due = std::chrono::steady_clock::now() + textfile_every;
      // A wait may wake for no reason, so both the flag and the time are tested again.
      while (!stopping && std::chrono::steady_clock::now() < due) {
        wake.wait_until(hold.native(), due);
      }
    }
    hold.unlock();
    write_textfile(failing);  // what the daemon counted last, for a collector that reads on
  }
};

server::server(std::unique_ptr<state> s) : s_(std::move(s)) {}

result<std::unique_ptr<server>> server::start(const options& o, const figures::registry& from,
                                              log_fn log) {
  auto s = std::make_unique<state>(from);
  s->log = std::move(log);
  int fd = -1;
  if (const int given = handed_over(); given >= 0) {
    // The server closes what it serves on: a copy, so that the next start serves it again.
    fd = ::fcntl(given, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return status::from_errno("cannot take the socket systemd handed over");
    s->where = "the socket systemd handed over";
  } else if (o.listen) {
    auto made = listen_on(*o.listen);
    if (!made) return made.failure();
    fd = *made;
    s->where = o.listen->text();
    if (o.listen->port == 0) s->unix_path = o.listen->host;
  }
  if (fd >= 0) {
    // The port argument is 0 because the socket comes ready-made. At most 32 connections are held,
    // each dropped after 10 idle seconds. The const_cast only suits the void* parameter; answer()
    // casts back to const.
    s->http = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &answer,
        const_cast<figures::registry*>(&from), MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, 32u, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (!s->http) {
      ::close(fd);
      // No server object exists yet whose destructor would remove the path.
      if (!s->unix_path.empty()) ::unlink(s->unix_path.c_str());
      return status::failed("cannot serve metrics on " + s->where);
    }
  }
  s->textfile = o.textfile;
  // Started last, after every failing return: destroying a state with a running thread would end
  // the process. The thread's pointer stays good because only the unique_ptr moves, not the state.
  if (!s->textfile.empty()) s->writer = std::thread(&state::write_every, s.get());
  return std::unique_ptr<server>(new server(std::move(s)));
}

server::~server() {
  {
    // Set under the lock, so that the writer cannot test the flag, miss the wake-up and then sleep
    // its whole interval.
    scoped_hold hold(s_->mtx);
    s_->stopping = true;
  }
  s_->wake.notify_one();
  // Returns once the last write is done; without a textfile there is no thread to join.
  if (s_->writer.joinable()) s_->writer.join();
  if (s_->http) MHD_stop_daemon(s_->http);
  if (!s_->unix_path.empty()) ::unlink(s_->unix_path.c_str());
}

const std::string& server::where() const { return s_->where; }

}  // namespace quorvan::metrics
