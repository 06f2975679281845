/*
 * Runs DNS lookups on a c-ares channel without blocking. lookup() starts an A and an AAAA query
 * that share one heap state; answered() fills in one family per call, and the second call hands
 * the pair to done() and frees the state. The owner's loop calls wait_set() before poll() and
 * process() after it, which is what moves the queries along. The count of lookups in flight goes
 * up in lookup() and down with the second answer.
 */
#include "allow/resolver.hpp"

#include <arpa/nameser.h>
#include <ares.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorvan::allow {
namespace {

// Records kept of one family's answer: more than any office has addresses.
constexpr int most_records = 64;

}  // namespace

// Shared by a lookup's two queries and owned by neither: whichever is answered last deletes it.
// waiting counts the answers still to come.
struct resolver::lookup_state {
  resolver* owner = nullptr;
  std::function<void(const answer&)> done;
  answer got;
  int waiting = 2;
};

namespace {

// Each query's callback argument: the lookup and the family it asks.
struct query {
  // Untyped because lookup_state is private to resolver and cannot be named here; answered() casts
  // it back.
  void* lookup;
  bool v4;
};

void read_family(int code, unsigned char* reply, int length, bool v4, family_answer& out) {
  if (code == ARES_SUCCESS) {
    // In and out: the room in records going in, the number filled in coming out.
    int count = most_records;
    if (v4) {
      ares_addrttl records[most_records];
      code = ::ares_parse_a_reply(reply, length, nullptr, records, &count);
      if (code == ARES_SUCCESS) {
        for (int i = 0; i < count; ++i) {
          address::ip a;
          a.is_v4 = true;
          std::memcpy(a.bytes.data(), &records[i].ipaddr, 4);
          out.addresses.push_back(a);
          // The first record sets the TTL, since a minimum taken against the initial 0 would stay
          // 0. TTLs of 300, 60 and 120 give 60.
          out.ttl = i == 0 ? static_cast<std::uint32_t>(records[i].ttl)
                           : std::min(out.ttl, static_cast<std::uint32_t>(records[i].ttl));
        }
      }
    } else {
      ares_addr6ttl records[most_records];
      code = ::ares_parse_aaaa_reply(reply, length, nullptr, records, &count);
      if (code == ARES_SUCCESS) {
        for (int i = 0; i < count; ++i) {
          address::ip a;
          std::memcpy(a.bytes.data(), &records[i].ip6addr, 16);
          // An IPv4-mapped answer is the IPv4 address, as the daemon keeps every address.
          if (auto parsed = address::parse(address::to_text(a))) a = *parsed;
          out.addresses.push_back(a);
          out.ttl = i == 0 ? static_cast<std::uint32_t>(records[i].ttl)
                           : std::min(out.ttl, static_cast<std::uint32_t>(records[i].ttl));
        }
      }
    }
  }
  // Code may come from the query or from the parse. NODATA counts as an answer with no addresses
  // and a TTL of 0, so a name with only IPv4 addresses is not taken for a failed IPv6 lookup.
  if (code == ARES_SUCCESS || code == ARES_ENODATA) {
    out.ok = true;
    return;
  }
  out.ok = false;
  out.addresses.clear();
  out.error = ::ares_strerror(code);
}

}  // namespace

void resolver::answered(void* arg, int code, int /*timeouts*/, unsigned char* reply, int length) {
  auto* q = static_cast<query*>(arg);
  auto* state = static_cast<lookup_state*>(q->lookup);
  const bool v4 = q->v4;
  delete q;
  resolver* owner = state->owner;
  // While stopping, the reply is not read; the call only does the counting and freeing.
  if (!owner->stopping_) read_family(code, reply, length, v4, v4 ? state->got.v4 : state->got.v6);
  if (--state->waiting > 0) return;
  // Lowered before done() runs, so a callback that looks at asking() no longer finds this lookup
  // in it.
  --owner->asking_;
  if (!owner->stopping_) state->done(state->got);
  delete state;
}

result<std::unique_ptr<resolver>> resolver::make(const std::vector<std::string>& servers) {
  // The library is set up once per process, whichever resolver comes first. The code is kept, so
  // after a failure later calls fail with the same cause.
  static std::once_flag library;
  static int library_code = ARES_SUCCESS;
  std::call_once(library, [] { library_code = ::ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_code != ARES_SUCCESS) {
    return status::failed(std::string("cannot start c-ares: ") + ::ares_strerror(library_code));
  }
  std::unique_ptr<resolver> r(new resolver());
  ares_options o{};
  o.timeout = 2000;  // milliseconds, with ARES_OPT_TIMEOUTMS
  o.tries = 2;
  const int code = ::ares_init_options(&r->channel_, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (code != ARES_SUCCESS) {
    // Left null so that the destructor, run by this return, does not destroy a channel that was
    // never made.
    r->channel_ = nullptr;
    return status::failed(std::string("cannot start the DNS resolver: ") + ::ares_strerror(code));
  }
  if (!servers.empty()) {
    std::string csv;
    for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
    if (const int set = ::ares_set_servers_ports_csv(r->channel_, csv.c_str());
        set != ARES_SUCCESS) {
      return status::failed("cannot use the DNS servers " + csv + ": " + ::ares_strerror(set));
    }
  }
  return r;
}

resolver::~resolver() {
  // Must come before ares_destroy(), which calls back for each pending query; otherwise done()
  // would run while its owner is being torn down.
  stopping_ = true;
  if (channel_) ::ares_destroy(channel_);  // calls each query's callback, which frees its state
}

void resolver::lookup(const std::string& name, std::function<void(const answer&)> done) {
  auto* state = new lookup_state;
  state->owner = this;
  state->done = std::move(done);
  // Counted before the queries start, because c-ares may call back from inside ares_search(). With
  // waiting at 2, an immediate first answer cannot free the state the second query still needs.
  ++asking_;
  ::ares_search(channel_, name.c_str(), ns_c_in, ns_t_a, answered, new query{state, true});
  ::ares_search(channel_, name.c_str(), ns_c_in, ns_t_aaaa, answered, new query{state, false});
}

void resolver::wait_set(std::vector<pollfd>& fds, int& timeout_ms) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int bits = ::ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events != 0) fds.push_back({sockets[i], events, 0});
  }
  // With no lookup in flight there is no query to time out, so the caller's timeout stands.
  if (asking_ == 0) return;
  timeval most{};
  // A negative timeout means no limit to poll(); c-ares gets an hour as the ceiling instead. 1500
  // ms becomes 1 s and 500000 µs.
  most.tv_sec = timeout_ms < 0 ? 3600 : timeout_ms / 1000;
  most.tv_usec = timeout_ms < 0 ? 0 : (timeout_ms % 1000) * 1000;
  timeval wait{};
  const timeval* t = ::ares_timeout(channel_, &most, &wait);
  // Rounded up: 1 s and 200 µs gives 1001 ms. Rounding down would wake the loop just before the
  // query is due, to find nothing to do.
  const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
  timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
}

void resolver::process(const std::vector<pollfd>& fds) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int bits = ::ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      if (!(ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i)) ||
          sockets[i] != p.fd) {
        continue;
      }
      // An error or hang-up counts as readable, so that c-ares reads the socket and meets the
      // failure itself.
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      ::ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  // The queries whose time ran out.
  ::ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

}  // namespace quorvan::allow
