/*
 * Talks to nftables over netlink: session sends requests and reads the answers, events listens for
 * commits, and quiet takes the listeners out of the group while a big commit runs. commit() packs
 * its edits into one batch, holds a quiet, sends, and records the new generation if it rose by
 * exactly one; own_generations() answers from that record. Most queries build a request and hand
 * it to exchange(), which matches answers by sequence number. One lock guards the record and
 * another the subscriptions; a session has none.
 */
#include "sinks/set_elements.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/object.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "thread_annotations.hpp"

namespace quorvan::sinks::netlink {

namespace {

// Elements in one message: its element list is a netlink nest, whose length is 16 bits.
constexpr std::size_t per_message = 512;
// The space commit() sets aside for one element: 512 of them come to 49,152 bytes, under the
// 65,535 that a 16-bit length can hold.
constexpr std::size_t room_per_element = 96;
constexpr std::size_t room_per_message = 256;
// The send buffer a big batch needs (the kernel takes a batch in one piece).
constexpr int send_buffer = 32 << 20;

mutex own_mtx;
std::deque<std::uint32_t> own GUARDED_BY(own_mtx);  // the latest generations of the daemon's own, in order
// Older generations fall out of the record, and own_generations() then answers false for a range
// that includes one.
constexpr std::size_t own_kept = 8192;

// The subscriptions of this process, and the quiets held over them.
mutex events_mtx;
std::unordered_set<events*> subscribed GUARDED_BY(events_mtx);
std::size_t quiets GUARDED_BY(events_mtx) = 0;

bool membership(int fd, bool member) {
  const int group = NFNLGRP_NFTABLES;
  return setsockopt(fd, SOL_NETLINK, member ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, &group,
                    sizeof group) == 0;
}

}  // namespace

events::events() {
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (socket_ < 0) {
    error_ = std::string("cannot open a netfilter netlink socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  // Non-blocking, since drain() reads it until a read fails.
  nudge_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nudge_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    error_ = std::string("cannot bind a netfilter netlink socket: ") + std::strerror(errno);
    return;
  }
  // The lock covers both the test of quiets and the insert: a quiet starting between them would
  // miss this subscription and leave it a member throughout.
  scoped_hold<mutex> hold(events_mtx);
  // Joined now unless a big transaction of the daemon's runs: then the last quiet joins it.
  if (quiets == 0 && !membership(socket_, true)) {
    error_ = std::string("cannot join the nftables events: ") + std::strerror(errno);
    return;
  }
  subscribed.insert(this);
}

events::~events() {
  {
    // Off the list before the descriptors close, so that no quiet can call leave() or rejoin() on
    // a subscription that is going away.
    scoped_hold<mutex> hold(events_mtx);
    subscribed.erase(this);
  }
  if (socket_ >= 0) close(socket_);
  if (nudge_ >= 0) close(nudge_);
}

// Empties both descriptors, so that the next poll() on them can sleep, and tells whether a check
// is owed. A nudge alone gives false, which lets a caller wake the waiter without asking for a
// check.
bool events::drain() {
  bool owed = false;
  // Only that something came counts, never what: the check asks the generation itself.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      owed = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOBUFS) {  // overran: some were lost, so look
      owed = true;
      continue;
    }
    break;
  }
  std::uint64_t nudges = 0;
  while (read(nudge_, &nudges, sizeof nudges) > 0) {
  }
  // exchange() stands first so that || cannot skip it: the flag is cleared even when owed is true,
  // or the next drain() would report the same absence again.
  return away_.exchange(false) || owed;
}

// An eventfd adds up what is written, so several nudges before a read merge into one wake-up.
void events::nudge() {
  const std::uint64_t one = 1;
  (void)!write(nudge_, &one, sizeof one);
}

void events::leave() { membership(socket_, false); }

void events::rejoin() {
  membership(socket_, true);
  // What came while away is unseen: the next drain() owes a look, and the nudge makes it come.
  away_ = true;
  // Must follow the store to away_: a waiter woken before it could drain, find nothing owed and
  // sleep again.
  nudge();
}

quiet::quiet(std::size_t elements) {
  if (elements < big) return;
  held_ = true;
  scoped_hold<mutex> hold(events_mtx);
  // Big transactions can overlap on several threads, so only the first quiet makes the
  // subscriptions leave. With two held, the count goes 1, 2, 1, 0, and they rejoin at 0.
  if (quiets++ == 0) {
    for (events* e : subscribed) e->leave();
  }
}

quiet::~quiet() {
  // A quiet for fewer than big elements never raised the count, so it must not lower it.
  if (!held_) return;
  scoped_hold<mutex> hold(events_mtx);
  if (--quiets == 0) {
    for (events* e : subscribed) e->rejoin();
  }
}

void note_own_generation(std::uint32_t generation) {
  scoped_hold<mutex> hold(own_mtx);
  own.push_back(generation);
  if (own.size() > own_kept) own.pop_front();
}

bool own_generations(std::uint32_t from, std::uint32_t to) {
  // The unsigned difference holds across a wrap: from 4294967295 to 1 it is 2, for generations 0
  // and 1. With to just behind from it is huge and the answer is false; with both equal the range
  // is empty and the answer is true.
  if (to - from > own_kept) return false;
  scoped_hold<mutex> hold(own_mtx);
  for (std::uint32_t g = from + 1; g != to + 1; ++g) {
    bool found = false;
    // Searched from the newest end, where generations noted a moment ago are found soonest.
    for (auto it = own.rbegin(); it != own.rend() && !found; ++it) found = *it == g;
    if (!found) return false;
  }
  return true;
}

session::session() {
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket_ == nullptr) {
    open_error_ = std::string("cannot open a netfilter netlink socket: ") + std::strerror(errno);
    return;
  }
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    open_error_ = std::string("cannot bind a netfilter netlink socket: ") + std::strerror(errno);
    mnl_socket_close(socket_);
    // A null socket_ marks a session that failed to open: commit() and the queries test it first
    // and return open_error_, while generation() returns empty.
    socket_ = nullptr;
    return;
  }
  port_ = mnl_socket_get_portid(socket_);
  const int fd = mnl_socket_get_fd(socket_);
  // Forced past wmem_max with CAP_NET_ADMIN, which changing nftables needs anyway.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer) != 0) {
    // Without the force the kernel caps the size at wmem_max: the session stays usable, with less
    // room for a big batch.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
}

session::~session() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

status session::commit(const std::string& table, const std::vector<edit>& edits) {
  if (socket_ == nullptr) return status::failed(open_error_);
  // Sized up front, since the buffer must not move while messages are built in it. messages starts
  // at 2 for the batch's begin and end, and the + 1 per edit covers a partly filled message or a
  // flush. One edit of 513 elements counts 2 + 1 + 1 = 4 messages, so 4 * 256 + 513 * 96 = 50,272
  // bytes.
  std::size_t elements = 0, messages = 2;
  for (const edit& e : edits) {
    elements += e.elements.size();
    messages += e.elements.size() / per_message + 1;
  }
  std::vector<char> batch(messages * room_per_message + elements * room_per_element);
  std::size_t used = 0;
  // Netlink messages start on 4-byte boundaries, so the offset moves on by the aligned length.
  auto next = [&](nlmsghdr* h) { used += NLMSG_ALIGN(h->nlmsg_len); };
  next(nftnl_batch_begin(batch.data() + used, ++sequence_));
  std::uint32_t last = 0;
  for (const edit& e : edits) {
    // A delete of no element flushes the set.
    for (std::size_t begin = 0; begin < e.elements.size() || (begin == 0 && e.remove); begin += per_message) {
      // 513 elements make two messages, for indexes 0 to 511 and for 512 alone; an add without
      // elements makes none.
      nftnl_set* s = nftnl_set_alloc();
      if (s == nullptr) return status::failed("libnftnl: out of memory");
      nftnl_set_set_str(s, NFTNL_SET_TABLE, table.c_str());
      nftnl_set_set_str(s, NFTNL_SET_NAME, e.set.c_str());
      const std::size_t end = std::min(e.elements.size(), begin + per_message);
      for (std::size_t i = begin; i < end; ++i) {
        const element& x = e.elements[i];
        nftnl_set_elem* el = nftnl_set_elem_alloc();
        if (el == nullptr) {
          nftnl_set_free(s);
          return status::failed("libnftnl: out of memory");
        }
        nftnl_set_elem_set(el, NFTNL_SET_ELEM_KEY, x.key.data(), x.key_length);
        if (x.interval_end) nftnl_set_elem_set_u32(el, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
        if (x.timeout_ms != 0 && !e.remove) nftnl_set_elem_set_u64(el, NFTNL_SET_ELEM_TIMEOUT, x.timeout_ms);
        // From here the set owns the element, and nftnl_set_free(s) frees both.
        nftnl_set_elem_add(s, el);
      }
      const std::uint16_t flags = e.remove ? NLM_F_ACK : (NLM_F_CREATE | NLM_F_ACK | (e.exclusive ? NLM_F_EXCL : 0));
      // Ends as the sequence of the last edit message, the one whose answer send_and_wait() waits
      // for. The batch's end takes a later number but asks for no answer.
      last = ++sequence_;
      nlmsghdr* h = nftnl_nlmsg_build_hdr(batch.data() + used, e.remove ? NFT_MSG_DELSETELEM : NFT_MSG_NEWSETELEM,
                                          NFPROTO_INET, flags, last);
      nftnl_set_elems_nlmsg_build_payload(h, s);
      nftnl_set_free(s);
      next(h);
    }
  }
  // No edit made a message: nothing is sent, and that counts as success.
  if (last == 0) return {};
  next(nftnl_batch_end(batch.data() + used, ++sequence_));
  batch.resize(used);
  std::size_t changed = 0;  // a flush counts as big: the set may hold any number
  for (const edit& e : edits) changed += e.remove && e.elements.empty() ? quiet::big : e.elements.size();
  // Lives until commit() returns, past the noting of the generation: a subscription that rejoins
  // and looks then finds it already in the record.
  const quiet unheard(changed);
  const std::optional<std::uint32_t> before = generation();
  status done = send_and_wait(batch, last);
  if (done) {
    const std::optional<std::uint32_t> after = generation();
    // 41 before and 42 after means this commit alone came between. 43 would mean that another did
    // too; then nothing is noted, and own_generations() does not claim the range.
    if (before && after && *after == *before + 1) note_own_generation(*after);
  }
  return done;
}

// Every message asks for an answer: the kernel answers each in order, an error for a refused
// one (and the transaction is then dropped whole), so the last one's answer ends the wait.
status session::send_and_wait(const std::vector<char>& batch, std::uint32_t last_sequence) {
  if (mnl_socket_sendto(socket_, batch.data(), batch.size()) < 0) {
    return status::from_errno("cannot send to nftables");
  }
  std::vector<char> buffer(1 << 16);
  int first_error = 0;
  for (;;) {
    pollfd ready{mnl_socket_get_fd(socket_), POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) return status::failed("nftables did not answer within 30 s");
    const ssize_t got = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ENOBUFS) continue;  // answers lost to a full buffer: the last one still comes
      return status::from_errno("cannot read nftables' answer");
    }
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
      // The kernel sends 0 for an accepted message and a negative errno for a refused one, kept
      // here as a positive number for strerror(). Later refusals do not replace the first.
      if (answer->error != 0 && first_error == 0) first_error = -answer->error;
      // A refusal does not end the loop early: reading on to the last answer takes the others off
      // the socket before the next request uses it.
      if (h->nlmsg_seq == last_sequence) {
        if (first_error != 0) return status::failed(std::string("nftables refused: ") + std::strerror(first_error));
        return {};
      }
    }
  }
}

status session::exchange(std::vector<char>& buffer, std::uint32_t seq, bool missing_is_none,
                         const std::function<status(const nlmsghdr&)>& each) {
  // The request lies in the same buffer that the answers overwrite, so it must not be read after
  // the first receive.
  const auto* request = reinterpret_cast<const nlmsghdr*>(buffer.data());
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) {
    return status::from_errno("cannot ask nftables");
  }
  for (;;) {
    pollfd ready{mnl_socket_get_fd(socket_), POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return status::failed("nftables did not answer within 5 s");
    const ssize_t got = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (got < 0) return status::from_errno("cannot read nftables' answer");
    int left = static_cast<int>(got);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(r, left); r = mnl_nlmsg_next(r, &left)) {
      // An earlier request that timed out, or whose reader stopped early, can leave answers on
      // this socket; the sequence number tells them apart.
      if (r->nlmsg_seq != seq) continue;
      if (r->nlmsg_type == NLMSG_DONE) return {};
      if (r->nlmsg_type == NLMSG_ERROR) {
        const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(r));
        // A dump ends with NLMSG_DONE, while a single lookup sent with NLM_F_ACK ends here, with
        // an error message whose code is 0.
        if (answer->error == 0 || (missing_is_none && answer->error == -ENOENT)) return {};
        return status::failed(std::string("nftables: ") + std::strerror(-answer->error));
      }
      if (status taken = each(*r); !taken) return taken;
    }
  }
}

result<std::size_t> session::ask(std::uint16_t type, std::uint16_t flags, std::uint16_t table_attribute,
                                 const std::string& table, std::uint16_t name_attribute, const std::string& name,
                                 std::uint16_t answer_type) {
  if (socket_ == nullptr) return status::failed(open_error_);
  std::vector<char> buffer(1 << 16);
  const std::uint32_t seq = ++sequence_;
  nlmsghdr* h = nftnl_nlmsg_build_hdr(buffer.data(), type, NFPROTO_INET, flags, seq);
  mnl_attr_put_strz(h, table_attribute, table.c_str());
  mnl_attr_put_strz(h, name_attribute, name.c_str());
  std::size_t answers = 0;
  const status done = exchange(buffer, seq, /*missing_is_none=*/true, [&](const nlmsghdr& r) {
    // The message type carries the subsystem in its high byte: NFNL_SUBSYS_NFTABLES is 10 and
    // NFT_MSG_NEWSET 9, so a set's answer has type 10 * 256 + 9 = 2569.
    if (r.nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | answer_type)) ++answers;
    return status::ok();
  });
  if (!done) return done;
  return answers;
}

result<std::vector<session::counter>> session::counters(const std::string& table) {
  if (socket_ == nullptr) return status::failed(open_error_);
  std::vector<char> buffer(1 << 16);
  const std::uint32_t seq = ++sequence_;
  nlmsghdr* h = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETOBJ, NFPROTO_INET, NLM_F_DUMP, seq);
  mnl_attr_put_strz(h, NFTA_OBJ_TABLE, table.c_str());
  // nftables takes its integers in network byte order and libmnl writes the value as given, hence
  // htonl().
  mnl_attr_put_u32(h, NFTA_OBJ_TYPE, htonl(NFT_OBJECT_COUNTER));
  std::vector<counter> out;
  const status done = exchange(buffer, seq, /*missing_is_none=*/false, [&](const nlmsghdr& r) {
    nftnl_obj* o = nftnl_obj_alloc();
    if (o == nullptr) return status::failed("libnftnl: out of memory");
    if (nftnl_obj_nlmsg_parse(&r, o) < 0) {
      nftnl_obj_free(o);
      return status::failed("nftables: an object libnftnl cannot read");
    }
    const char* name = nftnl_obj_get_str(o, NFTNL_OBJ_NAME);
    const char* in = nftnl_obj_get_str(o, NFTNL_OBJ_TABLE);
    if (name != nullptr && in != nullptr && table == in) {
      // The strings belong to o, so the name is copied into the counter before o is freed.
      out.push_back({name, nftnl_obj_get_u64(o, NFTNL_OBJ_CTR_PKTS), nftnl_obj_get_u64(o, NFTNL_OBJ_CTR_BYTES)});
    }
    nftnl_obj_free(o);
    return status::ok();
  });
  if (!done) return done;
  return out;
}

result<std::vector<element>> session::elements(const std::string& table, const std::string& set) {
  if (socket_ == nullptr) return status::failed(open_error_);
  std::vector<char> buffer(1 << 20);
  const std::uint32_t seq = ++sequence_;
  nlmsghdr* h = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP, seq);
  mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
  mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_SET, set.c_str());
  std::vector<element> out;
  const status done = exchange(buffer, seq, /*missing_is_none=*/false, [&](const nlmsghdr& r) {
    nftnl_set* s = nftnl_set_alloc();
    if (s == nullptr) return status::failed("libnftnl: out of memory");
    if (nftnl_set_elems_nlmsg_parse(&r, s) < 0) {
      nftnl_set_free(s);
      return status::failed("nftables: an element list libnftnl cannot read");
    }
    // libnftnl takes a plain function pointer, so the lambda can capture nothing and out travels
    // through data. Returning 0 goes on to the next element.
    nftnl_set_elem_foreach(
        s,
        [](nftnl_set_elem* e, void* data) {
          element x;
          std::uint32_t length = 0;
          const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
          // A longer key would overrun the 16 bytes of x.key. Such an element, or one without a
          // key, is left out of the list and the walk goes on.
          if (key == nullptr || length > x.key.size()) return 0;
          std::memcpy(x.key.data(), key, length);
          x.key_length = static_cast<std::uint8_t>(length);
          std::uint32_t flags_length = 0;
          const void* flags = nftnl_set_elem_get(e, NFTNL_SET_ELEM_FLAGS, &flags_length);
          if (flags != nullptr && flags_length == 4) {
            std::uint32_t f = 0;
            std::memcpy(&f, flags, 4);
            x.interval_end = (f & NFT_SET_ELEM_INTERVAL_END) != 0;
          }
          // The timeout is not read: timeout_ms stays 0 here even for an element that has one.
          static_cast<std::vector<element>*>(data)->push_back(x);
          return 0;
        },
        &out);
    nftnl_set_free(s);
    return status::ok();
  });
  if (!done) return done;
  return out;
}

result<bool> session::has_set(const std::string& table, const std::string& name) {
  // This is no dump, so no NLMSG_DONE follows the set's description: the acknowledgement asked for
  // by NLM_F_ACK is what lets exchange() return before its timeout.
  result<std::size_t> n = ask(NFT_MSG_GETSET, NLM_F_ACK, NFTA_SET_TABLE, table, NFTA_SET_NAME, name, NFT_MSG_NEWSET);
  if (!n) return n.failure();
  return *n > 0;
}

result<bool> session::has_chain(const std::string& table, const std::string& name) {
  result<std::size_t> n =
      ask(NFT_MSG_GETCHAIN, NLM_F_ACK, NFTA_CHAIN_TABLE, table, NFTA_CHAIN_NAME, name, NFT_MSG_NEWCHAIN);
  if (!n) return n.failure();
  return *n > 0;
}

result<std::size_t> session::rules(const std::string& table, const std::string& chain) {
  // ask() takes ENOENT as no answers, so 0 does not tell an empty chain from a missing one.
  return ask(NFT_MSG_GETRULE, NLM_F_DUMP, NFTA_RULE_TABLE, table, NFTA_RULE_CHAIN, chain, NFT_MSG_NEWRULE);
}

std::optional<std::uint32_t> session::generation() {
  if (socket_ == nullptr) return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  const std::uint32_t seq = ++sequence_;
  nlmsghdr* h = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETGEN, AF_UNSPEC, 0, seq);
  if (mnl_socket_sendto(socket_, h, h->nlmsg_len) < 0) return std::nullopt;
  // Each receive uses up a try, even one that holds only late answers to earlier requests. With at
  // most 1 s of waiting for each, the call gives up after about 4 s.
  for (int tries = 0; tries < 4; ++tries) {
    pollfd ready{mnl_socket_get_fd(socket_), POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1) return std::nullopt;
    const ssize_t got = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buffer); mnl_nlmsg_ok(r, left); r = mnl_nlmsg_next(r, &left)) {
      if (r->nlmsg_seq != seq) continue;
      // An error answer to this request lands here too, and the caller gets an empty result
      // without a cause.
      if (r->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) return std::nullopt;
      // The attributes start after the nfgenmsg header that follows the netlink one.
      const auto* head = static_cast<const char*>(mnl_nlmsg_get_payload_offset(r, sizeof(nfgenmsg)));
      const auto* tail = reinterpret_cast<const char*>(mnl_nlmsg_get_payload_tail(r));
      for (auto* a = reinterpret_cast<const nlattr*>(head); mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)));
           a = mnl_attr_next(a)) {
        if (mnl_attr_get_type(a) == NFTA_GEN_ID && mnl_attr_get_payload_len(a) >= 4) {
          // The generation is sent in network byte order; commit() needs it in host order to add 1
          // and compare.
          return ntohl(mnl_attr_get_u32(a));
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quorvan::sinks::netlink
