/*
 * Runs the control socket on one thread: a poll loop accepts peers, checks their credentials,
 * buffers what they send and turns each complete line into one reply line. Bytes go from receive
 * into a client's in buffer, serve cuts out a line, answer validates it and calls the backend, and
 * flush writes out. start fills every shared field before it creates the thread, and the
 * destructor joins the thread before those fields go away, so no lock is needed. The client list
 * lives inside run, which alone closes the descriptors of admitted clients.
 */
#include "control/server.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "address/address.hpp"
#include "address/prefix_set.hpp"
#include "control/socket_file.hpp"

namespace quorvan::control {

namespace {

using clock = std::chrono::steady_clock;

// Only the daemon's own thread calls this, so getgrnam_r's buffer may grow as it needs.
bool group_named(const std::string& name, gid_t& gid) {
  // Starts at 1 KiB and doubles on ERANGE up to 1 MiB; an entry that does not fit even then counts
  // as not found.
  std::vector<char> buffer(1024);
  for (;;) {
    group entry{};
    group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getgrnam_r reports a missing name as rc 0 with a null result, so both have to be tested.
    if (rc != 0 || found == nullptr) return false;
    gid = found->gr_gid;
    return true;
  }
}

// Best effort, for a peer about to be closed: its socket buffer is empty, so one short line fits.
void say_once(int fd, const reply& r) {
  // MSG_NOSIGNAL keeps a peer that has already hung up from raising SIGPIPE in the daemon.
  const std::string line = to_line(r);
  [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string who(pid_t pid, uid_t uid) {
  return "uid " + std::to_string(uid) + " (pid " + std::to_string(pid) + ")";
}

}  // namespace

// Has no destructor that closes fd, so clients can be moved about as the vector grows or is
// compacted; whoever drops one must close its descriptor.
struct server::client {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string in;           // bytes received and not yet answered
  std::string out;          // the reply not yet written
  bool eof = false;         // the peer has sent all it will
  bool closing = false;     // close once out is written
  bool dead = false;        // close now
  clock::time_point deadline;
};

server::server(backend& daemon, std::function<void(const std::string&)> log, limits bounds)
    : daemon_(daemon), log_(std::move(log)), bounds_(bounds) {
  // An empty hook becomes one that does nothing, so that callers of log_ need no test.
  if (!log_) log_ = [](const std::string&) {};
}

quorvan::result<std::unique_ptr<server>> server::start(
    const std::string& path, const std::string& group, backend& daemon,
    std::function<void(const std::string&)> log, limits bounds) {
  // From here an early return destroys the half-built server; the destructor copes, since it joins
  // only a started thread and closes only an opened descriptor.
  std::unique_ptr<server> made(new server(daemon, std::move(log), bounds));
  made->own_uid_ = ::geteuid();
  if (group.empty()) {
    made->group_ = ::getegid();
  } else if (!group_named(group, made->group_)) {
    return status::failed("unknown group " + group);
  }
  made->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made->wake_fd_ < 0) return status::from_errno("cannot make an eventfd");
  auto opened = socket_file::open(path, made->group_);
  if (!opened) return opened.failure();
  made->socket_ = std::move(*opened);
  try {
    // Last step, as run reads the fields set above. The thread keeps the raw pointer, which stays
    // valid when the unique_ptr is moved to the caller.
    made->thread_ = std::thread([s = made.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return status::failed(std::string("cannot start the control thread: ") + e.what());
  }
  return made;
}

server::~server() {
  if (thread_.joinable()) {
    // Makes the eventfd readable, which ends poll even when it waits without a timeout. The
    // descriptor is closed only after the join, so the thread never polls a closed or reused
    // number.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool server::allowed(client& c) const {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  // Stored before the decision, so that the log line for a refused peer can name it.
  c.pid = cred.pid;
  c.uid = cred.uid;
  c.gid = cred.gid;
  if (cred.uid == 0 || cred.uid == own_uid_ || cred.gid == group_) return true;
  // The supplementary groups as the kernel recorded them at connect(): unlike the group file or
  // /proc/PID/status, they cannot have changed hands since.
  std::vector<gid_t> groups(64);
  // The option counts in bytes, not groups: 64 entries of 4 bytes make 256. On ERANGE the kernel
  // puts the size it needs into length, so 400 would mean a second try with 100 entries.
  length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = ::getsockopt(c.fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(length / sizeof(gid_t));
    rc = ::getsockopt(c.fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
  }
  if (rc != 0) return false;
  // Cuts the vector to what the kernel wrote; the zeros left behind would otherwise match a
  // control group with gid 0.
  groups.resize(length / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), group_) != groups.end();
}

void server::accept_clients(std::vector<client>& clients) {
  // Takes all waiting connections until accept4 reports EAGAIN, which relies on the listening
  // socket being non-blocking.
  for (;;) {
    int fd = ::accept4(socket_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_(std::string("control: cannot accept a client: ") + std::strerror(errno));
        // The connection not accepted keeps the listener readable, so without this rest poll would
        // return at once, again and again.
        pause_accept_until_ = clock::now() + std::chrono::seconds(1);
      }
      return;
    }
    client c;
    c.fd = fd;
    c.deadline = clock::now() + bounds_.timeout;
    if (!allowed(c)) {
      say_once(fd, refusal("permission denied"));
      log_("control: refused " + who(c.pid, c.uid) +
           ": neither root, the daemon's user nor in the control group");
      ::close(fd);
      continue;
    }
    // Clients dropped in this round are already erased, so their places are free again. With a
    // limit of 64, the 65th is refused.
    if (clients.size() >= bounds_.max_clients) {
      say_once(fd, refusal("too many clients"));
      log_("control: refused " + who(c.pid, c.uid) + ": too many clients");
      ::close(fd);
      continue;
    }
    clients.push_back(std::move(c));
  }
}

std::string server::answer(const client& c, const std::string& line) {
  auto asked = request_from(line);
  // A line that cannot be read costs only a refusal; the connection stays open for the next
  // request.
  if (!asked) return to_line(refusal(asked.cause()));
  reply r;
  try {
    switch (asked->what) {
      case command::status:
        r.status = daemon_.status();
        return to_line(r);
      case command::list:
        r.bans = daemon_.list();
        return to_line(r);
      case command::metrics:
        r.metrics = daemon_.metrics();
        return to_line(r);
      case command::release: {
        const bool printable = std::none_of(asked->host.begin(), asked->host.end(), [](char ch) {
          // The cast matters where char is signed: a byte such as 0xC3 would be negative, fall
          // below 0x20 and bar a UTF-8 name. Barring control characters also keeps the log entry
          // below on one line.
          return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
        });
        if (asked->host.empty() || asked->host.size() > max_host_bytes || !printable) {
          return to_line(refusal("not a host name"));
        }
        const change_result released = daemon_.release(asked->host);
        log_("control: release " + asked->host + " asked by " + who(c.pid, c.uid) + ": " +
             (released ? std::string("done") : released.cause()));
        return to_line(released ? r
                                : refusal(released.cause().empty() ? "failed" : released.cause()));
      }
      case command::ban:
      case command::unban:
      case command::forget:
        break;
    }
    auto canonical = address::canonical(asked->address);
    // Tried only when the text is no plain address; forget takes no prefix by this path.
    if (!canonical && asked->what != command::forget &&
        asked->address.find('/') != std::string::npos) {
      // A prefix may be banned and lifted, but never one wide enough to shut out a network.
      const auto p = address::parse_prefix(asked->address);
      if (!p) return to_line(refusal("not an address or prefix"));
      const int widest = address::widest_ban(p->first.is_v4);
      // A smaller length covers more addresses: were the bound 16, a /8 would be refused and a /24
      // let through. This holds for unban as well as ban.
      if (p->length < widest) {
        return to_line(refusal(address::to_text(*p) + " is too wide: a prefix is at most /" +
                               std::to_string(widest)));
      }
      canonical = address::to_text(*p);
    }
    if (!canonical) return to_line(refusal("not an address"));
    if (asked->what == command::ban) {
      // Unban and forget stay open to an address of no host: a ban list written before this
      // check may still hold one, and its admin must be able to take it out.
      const auto p = address::parse_prefix(*canonical);
      if (const std::string why = p ? address::why_not_bannable(*p) : ""; !why.empty()) {
        return to_line(refusal(why));
      }
    }
    change_result outcome = asked->what == command::ban ? daemon_.ban(*canonical)
                  : asked->what == command::unban
                      ? (asked->everywhere ? daemon_.unban_everywhere(*canonical)
                                           : daemon_.unban(*canonical))
                      : daemon_.forget(*canonical);
    const std::string verb =
        std::string(name_of(asked->what)) + (asked->everywhere ? " --everywhere" : "");
    if (outcome) {
      log_("control: " + verb + " " + *canonical + " asked by " +
           who(c.pid, c.uid) + ": done");
      r.address = outcome->empty() ? *canonical : *outcome;
      return to_line(r);
    }
    const std::string cause = outcome.cause().empty() ? "failed" : outcome.cause();
    log_("control: " + verb + " " + *canonical + " asked by " + who(c.pid, c.uid) + ": " + cause);
    return to_line(refusal(cause));
  } catch (const std::exception& e) {
    // The daemon's failure must not take the control thread, and with it every client, down.
    log_(std::string("control: ") + std::string(name_of(asked->what)) + " failed: " + e.what());
    return to_line(refusal(std::string("internal error: ") + e.what()));
  }
}

void server::serve(client& c) {
  // One reply at a time: further requests stay in the buffer until this one is written, which
  // keeps replies in order and out small.
  if (!c.out.empty() || c.closing) return;
  auto end = c.in.find('\n');
  // The limit counts the line feed. At 4096, a feed at index 4095 still passes and one at 4096
  // does not; with no feed, 4096 buffered bytes are already too many.
  if (end == std::string::npos ? c.in.size() >= max_request_bytes
                               : end + 1 > max_request_bytes) {
    c.out = to_line(refusal("request too long"));
    c.closing = true;
    c.in.clear();
    return;
  }
  if (end == std::string::npos) {
    // Reached only once no complete line is left, so a peer that sends its requests and then shuts
    // its sending side still gets them answered.
    if (c.eof) {
      if (!c.in.empty()) c.out = to_line(refusal("request cut off"));
      c.closing = true;
    }
    return;
  }
  const std::string line = c.in.substr(0, end);
  c.in.erase(0, end + 1);
  c.out = answer(c, line);
  // The time allowed for taking the reply starts now, not when the request began to arrive.
  c.deadline = clock::now() + bounds_.timeout;
}

namespace {

// Writes what the socket takes. True when the reply is out whole.
bool flush(int fd, std::string& out, bool& dead) {
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) dead = true;
      return false;
    }
    // A short send leaves the rest at the front, to go on from when poll reports POLLOUT.
    out.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void receive(int fd, std::string& in, bool& eof, bool& dead) {
  char buffer[4096];
  // One read per round, so a busy sender cannot hold the loop. Before it, in holds at most 4095
  // bytes without a line feed, so it never grows past 8191.
  ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) dead = true;
    return;
  }
  if (n == 0) {
    eof = true;
    return;
  }
  in.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

void server::run() {
  std::vector<client> clients;
  std::vector<pollfd> polled;
  for (;;) {
    auto now = clock::now();
    const bool listening = now >= pause_accept_until_;
    // Woken only by a client, its deadline or the end of a pause: an idle daemon's control
    // socket costs nothing.
    auto next = listening ? clock::time_point::max() : pause_accept_until_;
    polled.clear();
    polled.push_back({wake_fd_, POLLIN, 0});
    // poll skips a negative descriptor, so a resting listener keeps its slot and clients still
    // begin at index 2.
    polled.push_back({listening ? socket_->fd() : -1, POLLIN, 0});
    for (const auto& c : clients) {
      // While a reply waits, the client is not read from, so one that never takes its replies
      // cannot pile up requests.
      polled.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      next = std::min(next, c.deadline);
    }
    int wait_ms = -1;
    if (next != clock::time_point::max()) {
      // Rounded up: 2.3 ms becomes 3, as rounding down would wake the loop just before the
      // deadline and spin. A deadline already past gives 0, and a wait cut to 60 s is simply
      // worked out afresh.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }
    int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      log_(std::string("control: poll failed, the control socket stops: ") +
           std::strerror(errno));
      break;
    }
    if (ready > 0 && polled[0].revents != 0) break;

    now = clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      client& c = clients[i];
      // clients has not changed since polled was filled, so the indices match. After EINTR revents
      // is not used, but deadlines are still checked.
      const short events = ready > 0 ? polled[i + 2].revents : 0;
      if ((events & (POLLERR | POLLNVAL)) != 0) c.dead = true;
      // POLLHUP is read too, so that bytes sent before the hang-up are still taken and the end is
      // noticed.
      if (!c.dead && c.out.empty() && (events & (POLLIN | POLLHUP)) != 0) {
        receive(c.fd, c.in, c.eof, c.dead);
      }
      // Answer and write for as long as the socket takes the replies.
      while (!c.dead) {
        serve(c);
        if (c.out.empty()) break;
        if (!flush(c.fd, c.out, c.dead)) break;
        c.deadline = clock::now() + bounds_.timeout;
      }
      if (c.out.empty() && c.closing) c.dead = true;
      if (!c.dead && now >= c.deadline) {
        // The notice goes out only when no reply is half written, or it would land in the middle
        // of that line.
        if (c.out.empty()) say_once(c.fd, refusal("timed out"));
        log_("control: dropped " + who(c.pid, c.uid) + ": " +
             (c.out.empty() ? "no complete request" : "its reply not taken") + " within " +
             std::to_string(bounds_.timeout.count()) + " ms");
        c.dead = true;
      }
    }
    // remove_if tests each client exactly once, so closing inside the test closes each descriptor
    // once.
    auto gone = std::remove_if(clients.begin(), clients.end(), [](const client& c) {
      if (c.dead) ::close(c.fd);
      return c.dead;
    });
    clients.erase(gone, clients.end());
    // Done last, because new clients have no entry in polled; they are first polled in the next
    // round.
    if (ready > 0 && listening && (polled[1].revents & POLLIN) != 0) accept_clients(clients);
  }
  // Reached on a stop or a failed poll; replies still waiting are discarded.
  for (const auto& c : clients) ::close(c.fd);
}

}  // namespace quorvan::control
