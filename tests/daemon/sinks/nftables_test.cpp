// The nftables backend against the kernel's nftables, inside the network namespace that
// netns_test.sh makes (the firewall host, THORNWALL_NETNS) beside a peer namespace on a veth pair
// (THORNWALL_PEER_NETNS). The binary refuses to run anywhere else: every case flushes the
// namespace's ruleset.
//
// Each case starts from a ruleset of one other table, "inet filter", whose input chain drops
// everything but established traffic, ICMPv6 and TCP port 8080: an admin's accept rule that the
// bans must beat, and a table the backend must never touch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sinks/nftables.hpp"
#include "support/run_program.hpp"

namespace {

using nlohmann::json;
using quorvan::sinks::change;
using quorvan::sinks::nftables_backend;
using quorvan::sinks::outcome;
using thornwall_tests::run_program;

// An unset variable and an empty one both read as "", which callers treat as not configured.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Priority filter is 0 and the backend's chain sits at filter - 1, so packets pass the backend's
// drops first. A drop there is final, while an accept there would still leave the packet to this
// chain.
const char* other_table = R"(table inet filter {
  chain input {
    type filter hook input priority filter; policy drop;
    ct state established,related accept
    iif lo accept
    meta l4proto ipv6-icmp accept
    tcp dport 8080 accept
  }
}
)";

bool in_test_namespace() {
  const std::string want = env("THORNWALL_NETNS");
  // Without a name to compare with there is no proof of being in the right namespace, so an unset
  // variable counts as a refusal.
  if (want.empty()) return false;
  // Without a process id, ip names the namespace of its caller's process, here inherited from the
  // test, and ends the name with a line break.
  auto here = run_program("/usr/sbin/ip", {"netns", "identify"});
  return here.code == 0 && here.out == want + "\n";
}

// nft in the test's namespace (the fixture checks it before each case); its output.
std::string nft(const std::vector<std::string>& args) {
  auto result = run_program("/usr/sbin/nft", args);
  std::string shown;
  for (const auto& a : args) shown += " " + a;
  // A failed command is recorded but does not end the case, since a fatal assertion cannot be used
  // in a function that returns a value. The caller goes on with whatever nft printed.
  EXPECT_EQ(result.code, 0) << "nft" << shown << ": " << result.err;
  return result.out;
}

void nft_script(const std::string& text) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's script.
  const std::string path = "/tmp/thornwall-nft-" + std::to_string(getpid()) + ".nft";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // nft reads the file. nft -f loads the file as one transaction: either the whole script takes
  // effect or none of it.
  std::ofstream(path) << text;
  nft({"-f", path});
  unlink(path.c_str());
}

// The table's objects as nft -j lists them, without handles and metainfo.
json listed_table() {
  json document = json::parse(nft({"-j", "list", "table", "inet", "thornwall"}));
  json objects = json::array();
  // Each item is a copy, so the handle can be erased without touching the parsed document.
  for (json item : document["nftables"]) {
    if (item.contains("metainfo")) continue;
    // The kernel hands out handles as objects are made, so they differ from run to run and would
    // spoil a comparison with a fixed listing.
    for (auto& [kind, object] : item.items()) object.erase("handle");
    objects.push_back(item);
  }
  return objects;
}

// The elements of one set: "ADDR" or "ADDR/LEN" to its timeout in seconds.
std::map<std::string, std::int64_t> elements(const char* set) {
  json document = json::parse(nft({"-j", "list", "set", "inet", "thornwall", set}));
  std::map<std::string, std::int64_t> out;
  for (const json& item : document["nftables"]) {
    // nft leaves "elem" out of an empty set, so such a set yields an empty map and not an error.
    if (!item.contains("set") || !item["set"].contains("elem")) continue;
    for (const json& e : item["set"]["elem"]) {
      // An element with attributes such as a timeout is wrapped as {"elem": {"val": ...,
      // "timeout": ...}}; one without them is the bare value.
      const json& val = e.contains("elem") ? e["elem"]["val"] : e;
      std::string key = val.is_string()           ? val.get<std::string>()
                        : val.contains("prefix") ? val["prefix"]["addr"].get<std::string>() + "/" +
                                                       std::to_string(val["prefix"]["len"].get<int>())
                                                 : val.dump();
      // This is the timeout the element was added with, not the time it has left, which nft lists
      // separately as "expires". Cases can therefore compare exact numbers however long they take.
      // -1 stands for an element without a timeout.
      out[key] = e.contains("elem") ? e["elem"].value("timeout", std::int64_t{-1}) : -1;
    }
  }
  return out;
}

// The bans of one family, wherever they are kept (single addresses and prefixes apart).
std::map<std::string, std::int64_t> banned(bool v4) {
  auto out = elements(v4 ? "ban4" : "ban6");
  // merge does not overwrite: a key found in both sets keeps the value from the ban set.
  out.merge(elements(v4 ? "host4" : "host6"));
  return out;
}

change ban(std::string address, std::int64_t seconds) { return {change::verb::ban, std::move(address), seconds}; }
change lift(std::string address) { return {change::verb::lift, std::move(address), 0}; }

// A TCP connection from the peer namespace: the socket is made by a thread that entered that
// namespace, and stays in it after the thread is gone.
class peer_connection {
 public:
  peer_connection(const std::string& address, int port) {
    // setns moves just the calling thread. A short-lived thread does it so that the test's own
    // thread stays in the firewall namespace, where nft must run. join() comes before fd is read,
    // so the two threads never use it at once.
    std::thread([&] {
      const std::string path = "/var/run/netns/" + env("THORNWALL_PEER_NETNS");
      int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // On failure fd stays -1, the constructor returns early and connected stays false, so
      // answered() is false too.
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      close(ns);
      const bool v6 = address.find(':') != std::string::npos;
      // Non-blocking, so that connect returns at once and the poll below sets the limit. A dropped
      // SYN would otherwise hold a blocking connect through the kernel's own retries.
      fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }).join();
    if (fd < 0) return;
    // sockaddr_storage is large enough for either family; length tells connect how much of it is
    // in use.
    sockaddr_storage to{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&to);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
      length = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&to);
      four->sin_family = AF_INET;
      four->sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, address.c_str(), &four->sin_addr);
      length = sizeof *four;
    }
    // The result is not looked at because a non-blocking connect normally reports that it is still
    // in progress. The outcome is read from SO_ERROR once poll returns.
    connect(fd, reinterpret_cast<sockaddr*>(&to), length);
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // poll also wakes for a refused connection, so being ready is not enough: SO_ERROR must be 0
    // as well. A SYN that is silently dropped leaves poll to run out after 2000 ms, which gives
    // false.
    connected = poll(&p, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ~peer_connection() {
    if (fd >= 0) close(fd);
  }
  peer_connection(const peer_connection&) = delete;
  peer_connection& operator=(const peer_connection&) = delete;

  // Sends a line and waits (bounded) for the server's echo of it.
  bool answered(const std::string& line = "ping\n") {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here, where SIGPIPE would
    // end the whole test process. A partial send counts as no answer.
    if (!connected || send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    std::string got;
    // TCP may deliver the echo in pieces, so they are gathered until the line's length is reached.
    // The 2 seconds bound each wait for a piece, not the whole exchange.
    while (got.size() < line.size()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return false;
      char buffer[64];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // 0 means the server closed the connection and a negative value is an error; neither can
      // complete the echo.
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got == line;
  }

  int fd = -1;
  bool connected = false;
};

// An echo server on [::]:8080 in the firewall namespace, for the length of a case.
class echo_server {
 public:
  echo_server() {
    listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1, off = 0;
    // Lets a later case bind port 8080 again while connections of an earlier one are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With V6ONLY off, this one IPv6 listener takes IPv4 peers too, as mapped addresses, so both
    // families can be tested against it.
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(8080);
    any.sin6_addr = in6addr_any;
    // A failure is kept in ok for the case to assert on, as a constructor cannot use gtest's fatal
    // assertions. The worker starts either way, so the destructor can join it without a check.
    ok = bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && listen(listener, 16) == 0;
    worker = std::thread([this] { serve(); });
  }
  ~echo_server() {
    // The order matters: the flag ends the loop, join waits until the worker has left it, and only
    // then is the listener closed, so the worker never polls a descriptor that is gone. An idle
    // worker notices the flag within about 100 ms.
    stopping = true;
    worker.join();
    close(listener);
  }
  echo_server(const echo_server&) = delete;
  echo_server& operator=(const echo_server&) = delete;
  bool ok = false;

 private:
  void serve() {
    // Slot 0 is the listener for as long as the loop runs; accepted clients follow from slot 1.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    while (!stopping) {
      // The timeout of 100 ms is what lets an idle server see the stopping flag. A timeout and an
      // error both go back to that check.
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      // Going from the back means that erasing slot i shifts only slots already handled. The
      // listener comes last, so a client added there waits for the next poll.
      for (std::size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        if (i == 0) {
          int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) fds.push_back({c, POLLIN, 0});
          continue;
        }
        char buffer[256];
        ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
        // The client has closed, failed or not taken the whole echo: its descriptor is closed
        // before the slot is erased, as the slot holds the only copy of it.
        if (n <= 0 || send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    // Starts at 1 because the destructor closes the listener itself.
    for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }
  int listener = -1;
  // Written by the test's thread and read by the worker, hence atomic.
  std::atomic<bool> stopping{false};
  std::thread worker;
};

class NftablesBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must come before the flush, which would otherwise wipe the rules of whatever machine
    // the binary was started on. A fatal failure here makes gtest skip the body of the case.
    ASSERT_TRUE(in_test_namespace()) << "runs only inside netns_test.sh's namespace";
    nft({"flush", "ruleset"});
    nft_script(other_table);
    other_before = nft({"list", "table", "inet", "filter"});
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed fatally, so the namespace is checked again:
    // outside it there is no saved listing to compare with and nft must not be run.
    if (in_test_namespace()) {
      EXPECT_EQ(nft({"list", "table", "inet", "filter"}), other_before) << "the other table changed";
    }
  }
  std::string other_before;
};

TEST_F(NftablesBackend, FreshStartMakesTheTableAndFindsItAgain) {
  nft_script("table ip someone_else {\nflags dormant\n}\n");  // nft 1.0.6 lists it as broken JSON
  // Round 0 builds the table from nothing. Round 1 uses a new backend object and must accept what
  // the first one left behind, so the table has to outlive the object that made it.
  for (int round = 0; round < 2; ++round) {
    nftables_backend nft_backend;
    outcome started = nft_backend.start({});
    ASSERT_TRUE(started.ok) << round << ": " << started.cause;
    EXPECT_TRUE(started.cause.empty()) << started.cause;
    EXPECT_TRUE(quorvan::sinks::nftables_access().ok) << round;
  }
  // Exactly the shape the header promises, and nothing else.
  json expected = json::parse(R"([
    {"table": {"family": "inet", "name": "thornwall"}},
    {"set": {"family": "inet", "name": "ban4", "table": "thornwall", "type": "ipv4_addr", "flags": ["interval", "timeout"]}},
    {"set": {"family": "inet", "name": "ban6", "table": "thornwall", "type": "ipv6_addr", "flags": ["interval", "timeout"]}},
    {"set": {"family": "inet", "name": "host4", "table": "thornwall", "type": "ipv4_addr", "flags": ["timeout"]}},
    {"set": {"family": "inet", "name": "host6", "table": "thornwall", "type": "ipv6_addr", "flags": ["timeout"]}},
    {"chain": {"family": "inet", "table": "thornwall", "name": "input", "type": "filter", "hook": "input", "prio": -1, "policy": "accept"}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@ban4"}}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@ban6"}}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@host4"}}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@host6"}}, {"drop": null}]}}
  ])");
  // Array order counts in this comparison and key order within an object does not, so the sets,
  // the chain and the rules must be listed in just this sequence. The "prio" of -1 is filter,
  // which is 0, minus 1.
  EXPECT_EQ(listed_table(), expected) << listed_table().dump(1);
}

TEST_F(NftablesBackend, TableOfAnotherShapeIsRefusedAndLeftAlone) {
  // sets, hook and rules hold the accepted shape in parts, so a case can replace or add to one
  // part and keep the others right.
  const std::string sets =
      "set ban4 { type ipv4_addr; flags interval, timeout; }\n"
      "set ban6 { type ipv6_addr; flags interval, timeout; }\n"
      "set host4 { type ipv4_addr; flags timeout; }\n"
      "set host6 { type ipv6_addr; flags timeout; }\n";
  const std::string hook = "type filter hook input priority filter - 1; policy accept;\n";
  const std::string rules =
      "ip saddr @ban4 drop\nip6 saddr @ban6 drop\nip saddr @host4 drop\nip6 saddr @host6 drop\n";
  // Two of these are close to what is accepted: all four sets with rules for ban4 and ban6 alone
  // is refused, while a table that lacks host4 and host6 together with their rules is completed,
  // as AnOlderVersionsTableIsCompletedAtStart shows.
  struct foreign {
    const char* what;
    std::string table;
  } cases[] = {
      {"only a chain", "chain input { " + hook + " }\n"},
      {"ban4 of IPv6 addresses",
       "set ban4 { type ipv6_addr; flags interval, timeout; }\nset ban6 { type ipv6_addr; flags interval, timeout; }\n"
       "chain input { " + hook + " }\n"},
      {"sets without timeouts",
       "set ban4 { type ipv4_addr; flags interval; }\nset ban6 { type ipv6_addr; flags interval; }\n"
       "chain input { " + hook + " }\n"},
      {"priority 0", sets + "chain input { type filter hook input priority 0; policy accept;\n" + rules + "}\n"},
      {"policy drop", sets + "chain input { type filter hook input priority filter - 1; policy drop;\n" + rules + "}\n"},
      {"an accept before the drops", sets + "chain input { " + hook + "ip saddr 192.0.2.2 accept\n" + rules + "}\n"},
      {"a chain more", sets + "chain input { " + hook + rules + "}\nchain output { type filter hook output priority 0; }\n"},
      {"a set more", sets + "set extra { type ipv4_addr; }\nchain input { " + hook + rules + "}\n"},
      {"host4 as an interval set", "set ban4 { type ipv4_addr; flags interval, timeout; }\n"
       "set ban6 { type ipv6_addr; flags interval, timeout; }\nset host4 { type ipv4_addr; flags interval, timeout; }\n"
       "set host6 { type ipv6_addr; flags timeout; }\nchain input { " + hook + rules + "}\n"},
      {"the rules of the single addresses missing",
       sets + "chain input { " + hook + "ip saddr @ban4 drop\nip6 saddr @ban6 drop\n}\n"},
      {"a dormant table", "flags dormant\n" + sets + "chain input { " + hook + rules + "}\n"},
  };
  for (const auto& c : cases) {
    // Declaring the table first makes the delete succeed whether or not it was there. The first
    // case has none after the flush; later ones find the table of the case before.
    nft_script("table inet thornwall {}\n");
    nft({"delete", "table", "inet", "thornwall"});
    nft_script("table inet thornwall {\n" + c.table + "}\n");
    const std::string before = nft({"list", "ruleset"});
    nftables_backend nft_backend;
    outcome started = nft_backend.start({ban("192.0.2.2", 600)});
    EXPECT_FALSE(started.ok) << c.what;
    EXPECT_NE(started.cause.find("table inet thornwall exists in a shape"), std::string::npos) << c.what << ": " << started.cause;
    outcome probed = quorvan::sinks::nftables_access();
    EXPECT_FALSE(probed.ok) << c.what;
    // The read-only probe and start must give the same reason, so whoever asks first learns what
    // start would say.
    EXPECT_EQ(probed.cause, started.cause) << c.what;
    EXPECT_EQ(nft({"list", "ruleset"}), before) << c.what;
  }
}

// An older version's table held every ban in ban4 and ban6: it is completed, and what is in force
// lands where it belongs.
TEST_F(NftablesBackend, AnOlderVersionsTableIsCompletedAtStart) {
  nft_script("table inet thornwall {\n"
             "set ban4 { type ipv4_addr; flags interval, timeout; elements = { 192.0.2.2 timeout 1h } }\n"
             "set ban6 { type ipv6_addr; flags interval, timeout; }\n"
             "chain input { type filter hook input priority filter - 1; policy accept;\n"
             "ip saddr @ban4 drop\nip6 saddr @ban6 drop\n}\n}\n");
  nftables_backend nft_backend;
  outcome started = nft_backend.start({ban("192.0.2.2", 600), ban("198.51.100.0/24", 900)});
  ASSERT_TRUE(started.ok) << started.cause;
  EXPECT_EQ(elements("host4"), (std::map<std::string, std::int64_t>{{"192.0.2.2", 600}}));
  EXPECT_EQ(elements("ban4"), (std::map<std::string, std::int64_t>{{"198.51.100.0/24", 900}}));
  EXPECT_TRUE(quorvan::sinks::nftables_access().ok);
  EXPECT_EQ(listed_table().size(), 10u) << listed_table().dump(1);  // table, four sets, chain, four rules
}

TEST_F(NftablesBackend, StartMakesTheSetsHoldExactlyWhatIsInForce) {
  // One ban of each kind: a single address and a prefix, in IPv4 and in IPv6, so that each of the
  // four sets gets one element.
  const std::vector<change> in_force{ban("192.0.2.2", 600), ban("198.51.100.0/24", 3600), ban("2001:db8:7477::2", 900),
                                     ban("2001:db8:1::/48", 86400)};
  {
    nftables_backend nft_backend;
    // None of these addresses is in in_force, so one that survived the second start would break
    // the exact comparisons. The inner scope destroys this backend before the next one starts.
    ASSERT_TRUE(nft_backend.start({ban("203.0.113.9", 600), ban("2001:db8:dead::1", 600)}).ok);
  }
  // Started again over its own table: the old bans go, the ones in force land.
  nftables_backend nft_backend;
  ASSERT_TRUE(nft_backend.start(in_force).ok);
  const std::map<std::string, std::int64_t> four{{"192.0.2.2", 600}, {"198.51.100.0/24", 3600}};
  const std::map<std::string, std::int64_t> six{{"2001:db8:7477::2", 900}, {"2001:db8:1::/48", 86400}};
  EXPECT_EQ(banned(true), four);
  EXPECT_EQ(banned(false), six);

  // After "nft flush ruleset" (an admin, a reload of nftables.service) the next start builds it all again.
  nft({"flush", "ruleset"});
  nft_script(other_table);
  // The backend is a temporary and is gone after this line; the bans are then read from the
  // kernel, which keeps them without it.
  ASSERT_TRUE(nftables_backend().start(in_force).ok);
  EXPECT_EQ(banned(true), four);
  EXPECT_EQ(banned(false), six);
}

TEST_F(NftablesBackend, BatchLandsInOrderWithTimeouts) {
  nftables_backend nft_backend;
  ASSERT_TRUE(nft_backend.start({ban("192.0.2.50", 600), ban("2001:db8:5::5", 600)}).ok);
  // The element is removed behind the backend's back, so the lift of it in the batch meets an
  // address that was banned at start but is no longer in the kernel.
  nft({"delete", "element", "inet", "thornwall", "host6", "{ 2001:db8:5::5 }"});  // an admin took it out

  struct step {
    change c;
    bool ok;
  } steps[] = {
      {ban("192.0.2.2", 600), true},
      {ban("198.51.100.0/24", 3600), true},
      {ban("203.0.113.77/24", 60), true},  // host bits set: the /24
      {ban("2001:db8:7477::2", 900), true},
      {ban("2001:db8:1::/48", 7200), true},
      {ban("::ffff:192.0.2.9", 300), true},  // IPv4-mapped: an IPv4 ban
      {ban("192.0.2.50", 1800), true},       // present: its timeout is renewed
      {lift("192.0.2.2"), true},
      {ban("192.0.2.2", 120), true},        // lifted and banned again in one batch
      {lift("192.0.2.77"), true},           // never there
      {lift("2001:db8:5::5"), true},        // removed by an admin
      {lift("2001:db8:9::/64"), true},      // never there
      {ban("192.0.2.7", 0), true},          // no time left: lands for its last second
      {lift("192.0.2.7"), true},
  };
  std::vector<change> batch;
  for (const auto& s : steps) batch.push_back(s.c);
  // apply gives one outcome per change, in the order of the batch, which is why the sizes are
  // asserted before the results are matched by index.
  std::vector<outcome> outcomes = nft_backend.apply(batch);
  ASSERT_EQ(outcomes.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(outcomes[i].ok, steps[i].ok) << batch[i].address << ": " << outcomes[i].cause;
  }
  EXPECT_EQ(banned(true), (std::map<std::string, std::int64_t>{{"192.0.2.2", 120}, {"192.0.2.9", 300},
                                                                   {"192.0.2.50", 1800}, {"198.51.100.0/24", 3600},
                                                                   {"203.0.113.0/24", 60}}));
  EXPECT_EQ(banned(false), (std::map<std::string, std::int64_t>{{"2001:db8:7477::2", 900}, {"2001:db8:1::/48", 7200}}));

  // A change the kernel refuses fails alone, with nft's word; the rest of its batch lands.
  outcomes = nft_backend.apply({ban("198.51.100.9", 600), lift("192.0.2.2"), ban("not-an-address", 600),
                                ban("2001:db8:1:2::/64", 600), ban("192.0.2.60", 600)});
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_TRUE(outcomes[0].ok) << outcomes[0].cause;  // inside 198.51.100.0/24: a set of its own
  EXPECT_TRUE(outcomes[1].ok) << outcomes[1].cause;
  EXPECT_FALSE(outcomes[2].ok);
  EXPECT_NE(outcomes[2].cause.find("not an address"), std::string::npos) << outcomes[2].cause;
  // Both prefixes belong in ban6, an interval set, which takes no overlapping elements. The
  // address in outcomes[0] also lies within a banned prefix but goes to host4, so it does not
  // collide.
  EXPECT_FALSE(outcomes[3].ok);  // inside 2001:db8:1::/48
  EXPECT_TRUE(outcomes[4].ok) << outcomes[4].cause;
  EXPECT_EQ(banned(true).count("192.0.2.2"), 0u);
  EXPECT_EQ(banned(true).count("192.0.2.60"), 1u);
}

// Many deletes in one set rewrite it: what stays keeps its time left, an admin's range included.
TEST_F(NftablesBackend, ManyLiftsLeaveTheRestAsItWas) {
  nftables_backend nft_backend;
  std::vector<change> bans, lifts;
  // Addresses .1 to .20 get 601 to 620 seconds, a different timeout each, so a mix-up would show.
  // Those from .3 on are lifted: 18 lifts, which leave .1 and .2.
  for (int i = 1; i <= 20; ++i) {
    bans.push_back(ban("198.51.100." + std::to_string(i), 600 + i));
    if (i > 2) lifts.push_back(lift("198.51.100." + std::to_string(i)));
  }
  bans.push_back(ban("2001:db8::/32", 900));
  ASSERT_TRUE(nft_backend.start(bans).ok);
  // 10 to 20 is no single prefix, so nft lists it as a range. It also has no counterpart among the
  // changes given to the backend, which must keep it all the same.
  nft({"add", "element", "inet", "thornwall", "ban4", "{ 203.0.113.10-203.0.113.20 timeout 1h }"});
  for (const outcome& o : nft_backend.apply(lifts)) EXPECT_TRUE(o.ok) << o.cause;

  auto four = banned(true);
  // Two single addresses from host4 and the admin's range from ban4. The size is asserted first,
  // so an element that should have gone cannot pass unseen.
  ASSERT_EQ(four.size(), 3u) << nft({"list", "set", "inet", "thornwall", "ban4"});
  for (const auto& [element, want] : std::map<std::string, std::int64_t>{{"198.51.100.1", 601}, {"198.51.100.2", 602}}) {
    ASSERT_EQ(four.count(element), 1u) << element;
    // A rewritten element gets its remaining time as its new timeout, so the exact value depends
    // on how long the case has run; 5 seconds are allowed for that. For .1 the accepted span is
    // 596 to 601.
    EXPECT_GE(four[element], want - 5) << element;  // the rewrite gives it its time left...
    EXPECT_LE(four[element], want) << element;      // ...rounded up, never more than it had
  }
  // The key is the compact JSON that elements() makes of a value that is neither a string nor a
  // prefix, so it has to match to the character, without spaces.
  EXPECT_EQ(four.count(R"({"range":["203.0.113.10","203.0.113.20"]})"), 1u);
  EXPECT_EQ(banned(false), (std::map<std::string, std::int64_t>{{"2001:db8::/32", 900}}));  // another set: untouched
}

TEST_F(NftablesBackend, BannedPeerGetsNoAnswerDespiteAnAcceptRule) {
  echo_server server;
  ASSERT_TRUE(server.ok);
  nftables_backend nft_backend;
  ASSERT_TRUE(nft_backend.start({}).ok);
  // The same two routes are tried with the peer's single address and then with its network, so the
  // host sets and the interval sets are both put to work on real packets.
  struct peer {
    std::string host;    // the firewall host's address, as the peer reaches it
    std::string banned;  // what is banned: the peer's address or a prefix holding it
  } peers[] = {
      {env("FW_ADDR4"), env("PEER_ADDR4")},
      {env("FW_ADDR6"), env("PEER_ADDR6")},
      {env("FW_ADDR4"), env("PEER_ADDR4") + "/24"},
      {env("FW_ADDR6"), env("PEER_ADDR6") + "/64"},
  };
  for (const auto& p : peers) {
    // This connection stays open across the ban. The exchange before it proves that the route and
    // the server work, so silence afterwards can be put down to the ban.
    peer_connection open(p.host, 8080);
    ASSERT_TRUE(open.answered()) << p.banned << ": the peer must reach the server before the ban";

    ASSERT_TRUE(nft_backend.apply({ban(p.banned, 600)})[0].ok) << p.banned;
    // The other table accepts established traffic, so this fails only because the backend's chain
    // drops the packet earlier. The bytes are sent, no echo comes, and answered() gives up after 2
    // seconds.
    EXPECT_FALSE(open.answered()) << p.banned << ": the established session still gets answers";
    // A new connection never gets its SYN through, so the constructor gives up after 2 seconds
    // with connected false.
    EXPECT_FALSE(peer_connection(p.host, 8080).connected) << p.banned << ": a new connection got through";

    ASSERT_TRUE(nft_backend.apply({lift(p.banned)})[0].ok) << p.banned;
    // The lift also restores the starting point for the next round, which needs the peer to reach
    // the server before its own ban.
    EXPECT_TRUE(peer_connection(p.host, 8080).answered()) << p.banned << ": still dropped after the lift";
  }
}

TEST_F(NftablesBackend, ProbeWithoutNetAdminSaysSo) {
  const std::string driver = env("SINKS_DRIVER");
  ASSERT_FALSE(driver.empty());
  // args is either the driver with its argument, run as it is, or a full argument list for
  // setpriv, which changes user or capabilities and then runs the driver. Root regains
  // capabilities on exec up to the bounding set, so that set has to be emptied too. Another user
  // loses them on exec unless they are ambient.
  struct probe {
    const char* who;
    std::vector<std::string> args;
    int code;
    const char* says;
  } probes[] = {
      {"root", {driver, "access"}, 0, "ok"},
      {"root without capabilities", {"--inh-caps=-all", "--bounding-set=-all", driver, "access"}, 1, "lacks CAP_NET_ADMIN"},
      {"nobody", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", driver, "access"}, 1, "lacks CAP_NET_ADMIN"},
      // As thornwalld-nftables.service runs it: another user, CAP_NET_ADMIN as an ambient capability.
      {"nobody with CAP_NET_ADMIN",
       {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=+net_admin", "--ambient-caps=+net_admin", driver, "access"},
       0, "ok"},
  };
  for (const auto& p : probes) {
    // The first argument tells the two forms apart: the driver's path means a direct run, and an
    // option means the list belongs to setpriv.
    auto result = p.args[0] == driver ? run_program(driver, {"access"}) : run_program("/usr/bin/setpriv", p.args);
    EXPECT_EQ(result.code, p.code) << p.who << ": " << result.out << result.err;
    // The two streams are joined, so the check holds whether the driver reports on standard output
    // or on standard error.
    EXPECT_NE((result.out + result.err).find(p.says), std::string::npos) << p.who << ": " << result.out << result.err;
  }
}

}  // namespace
