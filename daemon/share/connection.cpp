/*
 * Runs Redis commands over a socket that is made here and handed to hiredis, so that waits can be
 * cut short by a deadline or a stop. Opening goes from name lookup through a non-blocking connect
 * to a hiredis context whose reader builds replies with the bounded functions below. AUTH, PING
 * and, with sentinels, ROLE then have to succeed before the connection counts as open. Replies
 * come through one loop that starts a fresh budget for each and closes the connection on failure.
 * The interrupter knows the descriptor only between attach and detach, so closing always detaches
 * first.
 */
#include "share/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quorvan::share {

bool interrupter::stopped() const {
  scoped_hold lock(mutex_);
  return stopped_;
}

// The flag is set under the lock attach() takes, so a socket is either seen here and shut down or
// turned away by attach() afterwards. shutdown() wakes a thread blocked on the socket, while the
// descriptor stays with its owner to close.
void interrupter::stop() {
  scoped_hold lock(mutex_);
  stopped_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool interrupter::attach(int fd) {
  scoped_hold lock(mutex_);
  if (stopped_) return false;
  fd_ = fd;
  return true;
}

// Has to come before the descriptor is closed: the system may give the same number to another file
// at once, and a late stop() would shut that one down.
void interrupter::detach() {
  scoped_hold lock(mutex_);
  fd_ = -1;
}

std::string text_of(const redisReply* r) {
  // Built from the length, so bytes after a NUL inside the text are kept. A null, nil, integer or
  // array reply gives the same empty string as an empty text.
  if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
            r->type == REDIS_REPLY_ERROR)) {
    return std::string(r->str, r->len);
  }
  return {};
}

namespace {

using steady = std::chrono::steady_clock;

// hiredis's own object functions take any length a server names. These build the same
// redisReply objects (freeReplyObject frees them, as hiredis allocates them: malloc and calloc)
// and count each into the connection's budget, refusing what would pass it; the reader then
// fails the reply, and the connection is dropped.
using budget = connection::budget;

bool charge(const redisReadTask* task, std::size_t elements, std::size_t bytes) {
  auto* b = static_cast<budget*>(task->privdata);
  if (!b) return true;
  // After one refusal the rest of the reply is refused too, and the first cause is the one kept.
  if (!b->exceeded.empty()) return false;
  // Compared with what is left rather than by adding up, so a huge length cannot wrap round. With
  // 65,000 elements counted, 536 more pass and 537 are refused.
  if (elements > max_reply_elements - b->elements) {
    b->exceeded = "a reply of more than " + std::to_string(max_reply_elements) + " elements";
    return false;
  }
  if (bytes > max_reply_bytes - b->bytes) {
    b->exceeded = "a reply of more than " + std::to_string(max_reply_bytes) + " bytes";
    return false;
  }
  b->elements += elements;
  b->bytes += bytes;
  return true;
}

// Puts r in its parent's place; r itself when it is the reply.
void* placed(const redisReadTask* task, redisReply* r) {
  if (task->parent) {
    auto* parent = static_cast<redisReply*>(task->parent->obj);
    parent->element[task->idx] = r;
  }
  return r;
}

// Zeroed memory leaves the pointers null, so an object given up half built can still go to
// freeReplyObject.
redisReply* made(int type) {
  auto* r = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
  if (r) r->type = type;
  return r;
}

void* bounded_string(const redisReadTask* task, char* str, size_t len) {
  // Charged before anything is allocated, so a refused length costs no memory.
  if (!charge(task, 1, len)) return nullptr;
  redisReply* r = made(task->type);  // a string, a status or an error
  if (!r) return nullptr;
  r->str = static_cast<char*>(std::malloc(len + 1));
  if (!r->str) {
    // Not yet linked to a parent, so nothing else would free it.
    std::free(r);
    return nullptr;
  }
  std::memcpy(r->str, str, len);
  r->str[len] = '\0';
  r->len = len;
  return placed(task, r);
}

void* bounded_array(const redisReadTask* task, int elements) {
  const std::size_t n = elements > 0 ? static_cast<std::size_t>(elements) : 0;
  // An array pays for itself and its slots before the slots are allocated, and each child pays
  // again when it is built: 1000 strings in one array count 1 + 1000 + 1000 = 2001.
  if (!charge(task, 1 + n, 0)) return nullptr;
  redisReply* r = made(REDIS_REPLY_ARRAY);
  if (!r) return nullptr;
  if (n > 0) {
    // Slots start as null, so the array can be freed when a later child is refused and only some
    // are filled.
    r->element = static_cast<redisReply**>(std::calloc(n, sizeof(redisReply*)));
    if (!r->element) {
      std::free(r);
      return nullptr;
    }
  }
  r->elements = n;
  return placed(task, r);
}

void* bounded_integer(const redisReadTask* task, long long value) {
  if (!charge(task, 1, 0)) return nullptr;
  redisReply* r = made(REDIS_REPLY_INTEGER);
  if (!r) return nullptr;
  r->integer = value;
  return placed(task, r);
}

void* bounded_nil(const redisReadTask* task) {
  if (!charge(task, 1, 0)) return nullptr;
  // A nil bulk string and a nil array ("*-1") alike.
  redisReply* r = made(REDIS_REPLY_NIL);
  return r ? placed(task, r) : nullptr;
}

redisReplyObjectFunctions bounded_functions = {bounded_string, bounded_array, bounded_integer,
                                               bounded_nil, freeReplyObject};

// How often a wait that Redis or the resolver may stretch looks whether the client stops.
constexpr int slice_ms = 50;

// Never negative, since poll() takes a negative timeout as waiting for ever. Less than a whole
// millisecond left already counts as none.
int ms_left(steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Every address of a host name, looked up without blocking past the deadline or a stop: the
// resolver may take many seconds for a name whose servers do not answer.
std::string resolve(const endpoint& e, steady::time_point deadline, interrupter& stop,
                    std::vector<sockaddr_storage>& out, std::vector<socklen_t>& lengths) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // Literal IPv4 and IPv6 addresses are used as they are; only other names go to the resolver and
  // its delays.
  if (::inet_pton(AF_INET, e.host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(e.port));
    out.emplace_back();
    std::memcpy(&out.back(), &v4, sizeof v4);
    lengths.push_back(sizeof v4);
    return {};
  }
  if (::inet_pton(AF_INET6, e.host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(e.port));
    out.emplace_back();
    std::memcpy(&out.back(), &v6, sizeof v6);
    lengths.push_back(sizeof v6);
    return {};
  }
  // Kept alive on the heap: a lookup that cannot be cancelled still writes into it later.
  struct lookup {
    // The request points at the strings and hints beside it, so they have to live as long as the
    // lookup does.
    std::string host, port;
    addrinfo hints{};
    gaicb request{};
  };
  auto* l = new lookup{e.host, std::to_string(e.port)};
  // Without a socket type each address would be listed once for every type.
  l->hints.ai_socktype = SOCK_STREAM;
  l->request.ar_name = l->host.c_str();
  l->request.ar_service = l->port.c_str();
  l->request.ar_request = &l->hints;
  gaicb* list[1] = {&l->request};
  if (const int r = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); r != 0) {
    delete l;
    return "cannot look up " + e.host + ": " + ::gai_strerror(r);
  }
  int r = EAI_INPROGRESS;
  while ((r = ::gai_error(&l->request)) == EAI_INPROGRESS) {
    // Looked at about every 50 ms, as gai_suspend() below waits one slice at most.
    if (stop.stopped() || ms_left(deadline) == 0) {
      if (::gai_cancel(&l->request) == EAI_CANCELED) delete l;  // else it is leaked on purpose
      return stop.stopped() ? "stopping" : "looking up " + e.host + " timed out";
    }
    timespec wait{0, slice_ms * 1000000L};
    const gaicb* waiting[1] = {&l->request};
    ::gai_suspend(waiting, 1, &wait);
  }
  std::string why;
  if (r != 0) {
    why = "cannot look up " + e.host + ": " + ::gai_strerror(r);
  } else {
    for (addrinfo* a = l->request.ar_result; a; a = a->ai_next) {
      out.emplace_back();
      std::memcpy(&out.back(), a->ai_addr, a->ai_addrlen);
      lengths.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(l->request.ar_result);
  }
  delete l;
  return why;
}

// Connects a non-blocking socket, waiting in slices; returns the socket made blocking again.
int connect_one(const sockaddr* address, socklen_t length, steady::time_point deadline,
                interrupter& stop, std::string& why) {
  // Non-blocking lets connect() return at once so the wait can be sliced; close-on-exec keeps the
  // socket out of programs the process starts.
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  int r = ::connect(fd, address, length);
  if (r != 0 && errno == EINPROGRESS) {
    for (;;) {
      if (stop.stopped()) {
        why = "stopping";
        break;
      }
      const int left = ms_left(deadline);
      if (left == 0) {
        why = "connecting timed out";
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      // Waits for the shorter of a slice and the time left: 20 ms when 20 are left, 50 ms when
      // 3000 are, and then looks for a stop again.
      const int n = ::poll(&p, 1, left < slice_ms ? left : slice_ms);
      if (n > 0) {
        // Being writable only says that the attempt has ended; SO_ERROR tells how. On failure r
        // keeps its nonzero value, which makes the code below close the socket.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0) {
          r = 0;
        } else {
          why = std::strerror(error);
        }
        break;
      }
      // A signal during poll() is no failure; the loop goes on with the time that is left.
      if (n < 0 && errno != EINTR) {
        why = std::strerror(errno);
        break;
      }
    }
  } else if (r != 0) {
    why = std::strerror(errno);
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (address->sa_family != AF_UNIX) {
    // Small commands leave at once instead of waiting to be joined with later ones, and keepalive
    // lets the kernel notice a peer that vanished. Neither applies to a Unix socket.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
  return fd;
}

}  // namespace

// One deadline covers the lookup and all addresses together. On success the context owns the
// socket; on failure nothing stays open.
std::string connection::open_at(const endpoint& e, int timeout_ms) {
  close();
  dropped_ = false;
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  // Port 0 marks a Unix socket, with its path in host.
  if (e.port == 0) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The terminating NUL has to fit too: a sun_path of 108 bytes takes a path of at most 107.
    if (e.host.size() >= sizeof un.sun_path) return "socket path too long: " + e.host;
    std::memcpy(un.sun_path, e.host.c_str(), e.host.size() + 1);
    addresses.emplace_back();
    std::memcpy(&addresses.back(), &un, sizeof un);
    lengths.push_back(sizeof un);
  } else if (auto why = resolve(e, deadline, stop_, addresses, lengths); !why.empty()) {
    return why;
  }
  std::string why = "no address for " + e.host;
  int fd = -1;
  // Addresses are tried in order until one connects, so why ends up with the last failure.
  for (std::size_t i = 0; i < addresses.size() && fd < 0; ++i) {
    fd = connect_one(reinterpret_cast<const sockaddr*>(&addresses[i]), lengths[i], deadline,
                     stop_, why);
    if (why == "stopping") break;
  }
  if (fd < 0) return "cannot connect to " + e.text() + ": " + why;
  // A stop that came while connecting had no socket to shut down; attach() reports it here
  // instead.
  if (!stop_.attach(fd)) {
    ::close(fd);
    return "stopping";
  }
  context_ = ::redisConnectFd(fd);
  if (!context_) {
    stop_.detach();
    ::close(fd);
    return "out of memory";
  }
  context_->reader->fn = &bounded_functions;
  context_->reader->privdata = &budget_;
  // Redis may rightly stay silent while a command blocks, so that time is added to the timeout:
  // 2500 ms and 5000 ms of blocking give 7 s and 500,000 microseconds.
  const int wait_ms = timeout_ms + blocking_ms_;
  const timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::redisSetTimeout(context_, tv);
  where_ = e.text();
  return {};
}

// Takes the first sentinel that names a usable master. The others only leave their cause in why,
// so the text returned is about the last one tried. The connection is closed after each question
// because the same object goes on to the next sentinel or the master.
std::string connection::discover(const options& o, endpoint& master) {
  std::string why = "no sentinel answered";
  for (const endpoint& s : o.sentinels) {
    if (stop_.stopped()) return "stopping";
    if (auto failed = open_at(s, o.command_timeout_ms); !failed.empty()) {
      why = "sentinel " + s.text() + ": " + failed;
      continue;
    }
    reply r = command({"SENTINEL", "get-master-addr-by-name", o.sentinel_master});
    // The reply has its own memory and error_ outlives close(), so both can still be read below.
    close();
    if (!r) {
      why = "sentinel " + s.text() + ": " + error_;
    } else if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
               r->element[0]->type == REDIS_REPLY_STRING &&
               r->element[1]->type == REDIS_REPLY_STRING) {
      // An IPv6 address has colons of its own and needs brackets to set the port apart: ::1 and
      // 6379 become [::1]:6379.
      auto e = parse_endpoint(
          text_of(r->element[0]).find(':') != std::string::npos
              ? "[" + text_of(r->element[0]) + "]:" + text_of(r->element[1])
              : text_of(r->element[0]) + ":" + text_of(r->element[1]),
          false);
      if (e) {
        master = *e;
        return {};
      }
      why = "sentinel " + s.text() + " named no usable master: " + e.cause();
    } else if (r->type == REDIS_REPLY_NIL) {
      why = "sentinel " + s.text() + " knows no master named " + o.sentinel_master;
    } else {
      why = "sentinel " + s.text() + " answered: " + text_of(r.get());
    }
  }
  return why;
}

// AUTH goes first because a Redis that wants a password refuses the other commands until then.
// Each failing path leaves the connection closed, so the caller can simply call again.
std::string connection::open(const options& o, const std::string& password) {
  endpoint target;
  if (o.redis) {
    target = *o.redis;
  } else if (auto why = discover(o, target); !why.empty()) {
    return why;
  }
  if (auto why = open_at(target, o.command_timeout_ms); !why.empty()) return why;
  if (!password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!o.user.empty()) auth.push_back(o.user);
    auth.push_back(password);
    reply r = command(auth);
    if (!r) return "lost " + target.text() + " at AUTH: " + error_;
    if (r->type == REDIS_REPLY_ERROR) {
      close();
      return target.text() + " refused AUTH: " + text_of(r.get());
    }
  }
  // Connected means answering: a socket that takes connections and says nothing is no Redis.
  {
    reply r = command({"PING"});
    if (!r) return "lost " + target.text() + " at PING: " + error_;
    if (r->type == REDIS_REPLY_ERROR) {
      close();
      return target.text() + " refused PING: " + text_of(r.get());
    }
  }
  // A sentinel's answer can be stale for the seconds a failover takes; writing to a replica
  // fails, and reading from one could miss bans.
  if (!o.sentinels.empty()) {
    reply r = command({"ROLE"});
    if (!r) return "lost " + target.text() + " at ROLE: " + error_;
    if (r->type != REDIS_REPLY_ARRAY || r->elements == 0 || text_of(r->element[0]) != "master") {
      close();
      return target.text() + " is no master (yet); asking the sentinels again";
    }
  }
  return {};
}

// A second call does nothing. error_, where_ and dropped_ are left alone, so the cause can be
// asked for after closing.
void connection::close() {
  if (!context_) return;
  stop_.detach();
  ::redisFree(context_);
  context_ = nullptr;
}

void connection::close_for(const std::string& why) {
  error_ = why;
  close();
  dropped_ = true;
}

reply connection::command(const std::vector<std::string>& args) {
  append(args);
  return next_reply();
}

// Only fills hiredis's output buffer; the bytes leave when next_reply() has to read from the
// socket. Explicit lengths let arguments hold spaces, line ends or NULs. Without a connection
// nothing is queued, and next_reply() reports that.
void connection::append(const std::vector<std::string>& args) {
  if (!context_) return;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  ::redisAppendCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data());
}

reply connection::next_reply() {
  if (!context_) {
    if (error_.empty()) error_ = "not connected";
    return nullptr;
  }
  void* r = nullptr;
  // Counted anew for each reply, so a long pipeline of small replies is not refused for its sum.
  budget_ = budget{};
  bool dropped = false;
  if (!read_reply(&r) || !r) {
    // The budget's cause goes first, since hiredis reports a refused object as a lack of memory.
    // Its own text is copied before close() frees the context. A stop overrides both, because the
    // shutdown looks like an ordinary loss.
    if (!budget_.exceeded.empty()) {
      error_ = "Redis answered " + budget_.exceeded;
      dropped = true;
    } else if (error_.empty()) {
      error_ = context_->errstr[0] ? context_->errstr : "connection lost";
    }
    if (stop_.stopped()) error_ = "stopping";
    close();
    dropped_ = dropped;
    return nullptr;
  }
  return reply(static_cast<redisReply*>(r));
}

// redisGetReply's own loop (write what is queued, then read until a reply is whole), with a look
// at what waits unparsed after each read: a bulk string is built only once it is whole, so its
// bytes would pile up in the buffer before any object function saw them.
bool connection::read_reply(void** out) {
  error_.clear();
  // With pipelined commands an earlier read may have brought this reply already, and waiting on
  // the socket could then block for nothing.
  if (::redisGetReplyFromReader(context_, out) != REDIS_OK) return false;
  if (*out) return true;
  // One write may send only part of the queue; done becomes nonzero once it is empty.
  int done = 0;
  do {
    if (::redisBufferWrite(context_, &done) != REDIS_OK) return false;
  } while (!done);
  do {
    if (::redisBufferRead(context_) != REDIS_OK) return false;
    const redisReader* reader = context_->reader;
    // Checked before parsing: a 20 MiB string is given up soon after 16 MiB of it have arrived,
    // before bounded_string() is ever called for it.
    if (reader->len - reader->pos > max_reply_bytes) {
      budget_.exceeded = "a reply of more than " + std::to_string(max_reply_bytes) + " bytes";
      return false;
    }
    if (::redisGetReplyFromReader(context_, out) != REDIS_OK) return false;
  } while (!*out);
  return true;
}

}  // namespace quorvan::share
