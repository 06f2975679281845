// Names asked of DNS without waiting: c-ares's channel, driven by its owner's poll loop. A lookup
// asks a name's A and AAAA records and hands back each family's addresses with their TTL, or
// why the family could not be had.
//
// Threads: one thread drives a resolver (the allowlist's); nothing in it is shared.
#ifndef THORNWALL_DAEMON_ALLOW_RESOLVER_HPP
#define THORNWALL_DAEMON_ALLOW_RESOLVER_HPP

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "result.hpp"

struct ares_channeldata;

namespace quorvan::allow {

// One family's answer.
struct family_answer {
  bool ok = false;      // the server answered: addresses, or none of this family (NODATA)
  std::string error;    // !ok: why ("timeout", "domain name not found")
  std::vector<address::ip> addresses;
  std::uint32_t ttl = 0;  // the smallest of its records' (a CNAME's on the way included)
};

struct answer {
  family_answer v4, v6;
};

class resolver {
 public:
  // servers: "ADDR:PORT" or "[ADDR6]:PORT" to ask instead of /etc/resolv.conf's; none: those.
  static result<std::unique_ptr<resolver>> make(const std::vector<std::string>& servers);
  ~resolver();  // lookups in flight are dropped, their done() never called
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  // Asks name; done() is called from process() once both families are in (a few seconds at
  // most: each query is tried twice for two seconds).
  void lookup(const std::string& name, std::function<void(const answer&)> done);
  // The descriptors c-ares waits on, and how long it may wait at most (timeout_ms lowered).
  void wait_set(std::vector<pollfd>& fds, int& timeout_ms);
  // Hands c-ares what is ready among fds (its own; others are passed over) and its timeouts.
  void process(const std::vector<pollfd>& fds);
  // Lookups in flight.
  std::size_t asking() const { return asking_; }

 private:
  struct lookup_state;
  resolver() = default;
  static void answered(void* arg, int code, int timeouts, unsigned char* reply, int length);

  ares_channeldata* channel_ = nullptr;
  std::size_t asking_ = 0;
  bool stopping_ = false;  // set by the destructor: callbacks then only free their state
};

}  // namespace quorvan::allow

#endif  // THORNWALL_DAEMON_ALLOW_RESOLVER_HPP
