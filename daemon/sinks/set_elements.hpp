// Set elements changed through netlink directly (libnftnl builds the messages, libmnl sends them),
// without libnftables: libnftables 1.0.6 reads every element of every interval set in the
// ruleset before it changes any element, which with a blocklist of 160,000 intervals loaded
// made each ban take a second or more. Through this path a change costs what its own elements
// cost. It knows nothing of tables' shapes: callers make their sets first.
//
// Also the record of the daemon's own transactions made through it, by the ruleset's generation
// each one gave, so that a backend watching the generation for other programs' changes can tell
// a blocklist's refresh from someone else's commit. A session belongs to one thread at a time;
// the record is safe from any thread (its lock guards it).
#ifndef THORNWALL_DAEMON_SINKS_SET_ELEMENTS_HPP
#define THORNWALL_DAEMON_SINKS_SET_ELEMENTS_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "sinks/backend.hpp"

struct mnl_socket;

struct nlmsghdr;

namespace quorvan::sinks::netlink {

// One element: its key in network byte order (4 or 16 bytes) and, in an interval set, whether it
// ends an interval (the key is then the first address after it).
struct element {
  std::array<std::uint8_t, 16> key{};
  std::uint8_t key_length = 4;
  bool interval_end = false;
  std::uint64_t timeout_ms = 0;  // 0: none
};

// Elements of one set to delete or add; adds are creates (refused when the element is held)
// when exclusive. A delete of no element flushes the set.
struct edit {
  std::string set;
  bool remove = false;
  bool exclusive = false;
  std::vector<element> elements;
};

class session {
 public:
  session();
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Commits the edits to sets of inet table, in order, as one transaction. Fails with the
  // kernel's cause (the first refused message's) and changes nothing then.
  status commit(const std::string& table, const std::vector<edit>& edits);
  // The ruleset's generation; empty when the kernel does not answer.
  std::optional<std::uint32_t> generation();
  // Whether inet table holds the set or the chain named so.
  result<bool> has_set(const std::string& table, const std::string& name);
  result<bool> has_chain(const std::string& table, const std::string& name);
  // Every element of the set, as the kernel lists it (a dump: no libnftables, no cache).
  result<std::vector<element>> elements(const std::string& table, const std::string& set);
  // The rules of the chain.
  result<std::size_t> rules(const std::string& table, const std::string& chain);
  // The named counters of inet table, as the kernel dumps them: a few microseconds, where a
  // listing through libnftables takes half a millisecond.
  struct counter {
    std::string name;
    std::uint64_t packets = 0, bytes = 0;
  };
  result<std::vector<counter>> counters(const std::string& table);

 private:
  // Sends one request and counts the answers of answer_type until its end (an error or done).
  result<std::size_t> ask(std::uint16_t type, std::uint16_t flags, std::uint16_t table_attribute,
                          const std::string& table, std::uint16_t name_attribute, const std::string& name,
                          std::uint16_t answer_type);
  // Sends the request built at the start of buffer (sequence seq) and gives each answer to it
  // to each, until the kernel says it is done. An error answer fails, but for ENOENT when
  // missing_is_none (nothing of that name: no answers); each's failure ends it too. buffer
  // takes the answers: its size bounds a read.
  status exchange(std::vector<char>& buffer, std::uint32_t seq, bool missing_is_none,
                  const std::function<status(const nlmsghdr&)>& each);
  status send_and_wait(const std::vector<char>& batch, std::uint32_t last_sequence);
  mnl_socket* socket_ = nullptr;
  std::uint32_t port_ = 0;
  std::uint32_t sequence_ = 0;
  std::string open_error_;
};

// A subscription to the kernel's nftables events (the NFNLGRP_NFTABLES group), each committed
// transaction's messages ending with NFT_MSG_NEWGEN: the sink's thread waits on it in place of a
// timer. While any socket in the namespace is a member, the kernel builds a message for every
// element a transaction changes (100,000 intervals loaded: 0.6 s without a member, 1.8-3.7 s
// with one); so while a big transaction of the daemon's own runs (a quiet below), the
// subscriptions leave the group, and rejoin after with a look owed. Safe from any thread.
class events final : public watch {
 public:
  events();  // subscribed, or failed() says why not (no CAP_NET_ADMIN, an old kernel)
  ~events() override;
  events(const events&) = delete;
  events& operator=(const events&) = delete;

  const std::string& failed() const { return error_; }  // "" when subscribed
  int socket() const override { return socket_; }
  int nudged() const override { return nudge_; }
  bool drain() override;
  void nudge() override;
  void leave();   // quiet's, under the registry's lock
  void rejoin();  // the same, and a look owed

 private:
  int socket_ = -1;
  int nudge_ = -1;  // an eventfd
  std::atomic<bool> away_{false};  // it left the group and joined again since the last drain()
  std::string error_;
};

// While one is held for a transaction of at least big elements, no subscription of this
// process is a member of the group; the last one let go makes each a member again and owes
// each a look (what another program committed meanwhile). A smaller transaction holds nothing.
class quiet {
 public:
  static constexpr std::size_t big = 1000;
  explicit quiet(std::size_t elements);
  ~quiet();
  quiet(const quiet&) = delete;
  quiet& operator=(const quiet&) = delete;

 private:
  bool held_ = false;
};

// The daemon's own transactions: note() each generation one of them gave (the generation before
// and after it differing by one), ours() whether every generation in (from, to] was such.
void note_own_generation(std::uint32_t generation);
bool own_generations(std::uint32_t from, std::uint32_t to);

}  // namespace quorvan::sinks::netlink

#endif  // THORNWALL_DAEMON_SINKS_SET_ELEMENTS_HPP
