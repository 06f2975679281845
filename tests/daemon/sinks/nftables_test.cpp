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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sinks/nftables.hpp"
#include "sinks/set_elements.hpp"
#include "sinks/sink.hpp"
#include "support/run_program.hpp"

namespace {

using nlohmann::json;
using quorvan::sinks::change;
using quorvan::sinks::check_report;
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

// The table's objects as nft -j -t lists them (sets without elements), without handles and
// metainfo.
json listed_table() {
  json document = json::parse(nft({"-j", "-t", "list", "table", "inet", "thornwall"}));
  json objects = json::array();
  for (json item : document["nftables"]) {
    if (item.contains("metainfo")) continue;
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

// The table as the daemon makes it, as listed_table() gives it.
const json& own_shape() {
  static const json shape = json::parse(R"([
    {"table": {"family": "inet", "name": "thornwall"}},
    {"counter": {"family": "inet", "name": "drop_ban4", "table": "thornwall", "packets": 0, "bytes": 0}},
    {"counter": {"family": "inet", "name": "drop_ban6", "table": "thornwall", "packets": 0, "bytes": 0}},
    {"counter": {"family": "inet", "name": "drop_host4", "table": "thornwall", "packets": 0, "bytes": 0}},
    {"counter": {"family": "inet", "name": "drop_host6", "table": "thornwall", "packets": 0, "bytes": 0}},
    {"set": {"family": "inet", "name": "ban4", "table": "thornwall", "type": "ipv4_addr", "flags": ["interval", "timeout"]}},
    {"set": {"family": "inet", "name": "ban6", "table": "thornwall", "type": "ipv6_addr", "flags": ["interval", "timeout"]}},
    {"set": {"family": "inet", "name": "host4", "table": "thornwall", "type": "ipv4_addr", "flags": ["timeout"]}},
    {"set": {"family": "inet", "name": "host6", "table": "thornwall", "type": "ipv6_addr", "flags": ["timeout"]}},
    {"chain": {"family": "inet", "table": "thornwall", "name": "input", "type": "filter", "hook": "input", "prio": -1, "policy": "accept"}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@ban4"}}, {"counter": "drop_ban4"}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@ban6"}}, {"counter": "drop_ban6"}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@host4"}}, {"counter": "drop_host4"}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "thornwall", "chain": "input", "expr": [
      {"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@host6"}}, {"counter": "drop_host6"}, {"drop": null}]}}
  ])");
  return shape;
}

// The table with more base chains than input, each after the last with the same four rules:
// names are "forward" and "prerouting", as the daemon hooks them.
json shape_with(const std::vector<std::string>& chains) {
  json shape = own_shape();
  json input_rules = json::array();
  for (const json& item : shape) {
    if (item.contains("rule")) input_rules.push_back(item);
  }
  for (const std::string& name : chains) {
    shape.push_back({{"chain", {{"family", "inet"}, {"table", "thornwall"}, {"name", name}, {"type", "filter"},
                                {"hook", name}, {"prio", name == "prerouting" ? -300 : -1}, {"policy", "accept"}}}});
    for (json rule : input_rules) {
      rule["rule"]["chain"] = name;
      shape.push_back(rule);
    }
  }
  return shape;
}

// A listing in one order whatever nft groups by: table and sets, then each chain (input, forward,
// prerouting) followed by its own rules in their listed order.
json by_chain(const json& objects) {
  json out = json::array();
  std::vector<std::string> chains;
  for (const json& item : objects) {
    if (item.contains("chain")) {
      chains.push_back(item["chain"]["name"]);
    } else if (!item.contains("rule")) {
      out.push_back(item);
    }
  }
  // Chains of a table run by their hooks, not their places: the daemon's order.
  const std::vector<std::string> order{"input", "forward", "prerouting"};
  std::stable_sort(chains.begin(), chains.end(), [&](const std::string& a, const std::string& b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  });
  for (const std::string& name : chains) {
    for (const json& item : objects) {
      if ((item.contains("chain") && item["chain"]["name"] == name) || (item.contains("rule") && item["rule"]["chain"] == name)) {
        out.push_back(item);
      }
    }
  }
  return out;
}

quorvan::sinks::options chains_of(bool forward, bool early_drop) {
  quorvan::sinks::options o;
  o.kind = "nftables";
  o.forward = forward;
  o.early_drop = early_drop;
  return o;
}

change ban(std::string address, std::int64_t seconds) { return {change::verb::ban, std::move(address), seconds}; }
change lift(std::string address) { return {change::verb::lift, std::move(address), 0}; }

// The keys of a listing of elements.
std::set<std::string> keys(const std::map<std::string, std::int64_t>& listed) {
  std::set<std::string> out;
  for (const auto& [key, timeout] : listed) out.insert(key);
  return out;
}

// Whether the table has the daemon's shape and its sets hold exactly want4 and want6 (by key),
// asked without failing the case while the table is away.
bool holds(const std::set<std::string>& want4, const std::set<std::string>& want6) {
  auto listing = run_program("/usr/sbin/nft", {"-j", "-t", "list", "table", "inet", "thornwall"});
  if (listing.code != 0) return false;
  const json document = json::parse(listing.out);
  json objects = json::array();
  for (json item : document["nftables"]) {
    if (item.contains("metainfo")) continue;
    for (auto& [kind, object] : item.items()) object.erase("handle");
    objects.push_back(item);
  }
  return objects == own_shape() && keys(banned(true)) == want4 && keys(banned(false)) == want6;
}

// The handle of the rule of chain input that names set.
std::string rule_handle(const std::string& set) {
  json document = json::parse(nft({"-j", "-a", "list", "chain", "inet", "thornwall", "input"}));
  for (const json& item : document["nftables"]) {
    if (item.contains("rule") && item["rule"]["expr"].dump().find("@" + set) != std::string::npos) {
      return std::to_string(item["rule"]["handle"].get<int>());
    }
  }
  return "none";
}

// Polls what() every 20 ms for up to limit; true once it holds.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& what) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (what()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A sink over the nftables backend as the daemon runs it, the bans in force in the test's hands,
// what it reports and logs kept.
struct running_sink {
  std::mutex mtx;
  std::vector<change> in_force;                                  // guarded by mtx
  std::vector<std::pair<std::string, outcome>> reports;         // guarded by mtx
  std::vector<std::string> lines;                               // guarded by mtx
  std::unique_ptr<quorvan::sinks::sink> sink;

  explicit running_sink(std::vector<change> bans, const quorvan::sinks::options& chains = {},
                        std::function<std::unique_ptr<quorvan::sinks::backend>(std::unique_ptr<nftables_backend>)>
                            wrap = nullptr)
      : in_force(std::move(bans)) {
    quorvan::sinks::sink::hooks on;
    on.report = [this](const std::vector<quorvan::decision>& batch, const std::vector<outcome>& outcomes) {
      std::lock_guard<std::mutex> hold(mtx);
      for (std::size_t i = 0; i < batch.size(); ++i) reports.emplace_back(batch[i].key, outcomes[i]);
    };
    on.in_force = [this] {
      std::lock_guard<std::mutex> hold(mtx);
      return in_force;
    };
    on.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(mtx);
      lines.push_back(line);
    };
    auto backend = std::make_unique<nftables_backend>(chains);
    std::unique_ptr<quorvan::sinks::backend> firewall;
    if (wrap) {
      firewall = wrap(std::move(backend));
    } else {
      firewall = std::move(backend);
    }
    auto started = quorvan::sinks::sink::start(std::move(firewall), in_force, std::move(on));
    EXPECT_TRUE(started) << started.cause();
    if (started) sink = std::move(*started);
  }
  void ban(const std::string& key, std::int64_t seconds) {
    const std::time_t now = std::time(nullptr);
    {
      std::lock_guard<std::mutex> hold(mtx);
      in_force.push_back(::ban(key, seconds));
    }
    sink->push({quorvan::decision::kind::ban, key, now, now + seconds, 1}, now);
  }
  std::vector<std::pair<std::string, outcome>> reported() {
    std::lock_guard<std::mutex> hold(mtx);
    return reports;
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> hold(mtx);
    return lines;
  }
};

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
  for (int round = 0; round < 2; ++round) {
    nftables_backend nft_backend;
    outcome started = nft_backend.start({});
    ASSERT_TRUE(started.ok) << round << ": " << started.cause;
    EXPECT_TRUE(started.cause.empty()) << started.cause;
    EXPECT_TRUE(quorvan::sinks::nftables_access().ok) << round;
  }
  // Exactly the shape the header promises, and nothing else.
  EXPECT_EQ(listed_table(), own_shape()) << listed_table().dump(1);
}

TEST_F(NftablesBackend, TableOfAnotherShapeIsRefusedAndLeftAlone) {

  const std::string sets =
      "set ban4 { type ipv4_addr; flags interval, timeout; }\n"
      "set ban6 { type ipv6_addr; flags interval, timeout; }\n"
      "set host4 { type ipv4_addr; flags timeout; }\n"
      "set host6 { type ipv6_addr; flags timeout; }\n";
  const std::string hook = "type filter hook input priority filter - 1; policy accept;\n";
  const std::string rules =
      "ip saddr @ban4 drop\nip6 saddr @ban6 drop\nip saddr @host4 drop\nip6 saddr @host6 drop\n";
  struct foreign {
    const char* what;
    std::string table;
  } cases[] = {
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
      {"a rule of someone else's among ours", sets + "chain input { " + hook + "ip saddr @ban4 drop\ncounter\n}\n"},
      {"a dormant table", "flags dormant\n" + sets + "chain input { " + hook + rules + "}\n"},
      {"chain forward hooked at input", sets + "chain input { " + hook + rules + "}\nchain forward { " + hook + rules + "}\n"},
      {"chain prerouting after conntrack",
       sets + "chain prerouting { type filter hook prerouting priority filter; policy accept;\n" + rules + "}\n"},
      {"an accept in chain forward",
       sets + "chain forward { type filter hook forward priority filter - 1; policy accept;\nip saddr 192.0.2.2 accept\n" +
           rules + "}\n"},
  };
  for (const auto& c : cases) {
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
  EXPECT_EQ(listed_table().size(), 14u) << listed_table().dump(1);  // table, four counters, four sets, chain, four rules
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
  EXPECT_TRUE(outcomes[3].ok) << outcomes[3].cause;  // inside 2001:db8:1::/48: held, waiting behind it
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

// What the drop rules stopped is counted per set, in named counters read without the sets: a
// banned peer's tries land in the counter of the set that holds its ban, and in no other.
TEST_F(NftablesBackend, EachSetsDropRuleCountsWhatItStopped) {
  echo_server server;
  ASSERT_TRUE(server.ok);
  nftables_backend nft_backend;
  ASSERT_TRUE(nft_backend.start({}).ok);
  auto counts = [&] {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& d : nft_backend.dropped()) out[d.set] = {d.packets, d.bytes};
    return out;
  };
  const auto before = counts();
  ASSERT_EQ(before.size(), 4u);
  for (const auto& [set, count] : before) EXPECT_EQ(count.first, 0u) << set;
  ASSERT_TRUE(nft_backend.apply({ban(env("PEER_ADDR4"), 600), ban(env("PEER_ADDR6") + "/64", 600)})[0].ok);
  EXPECT_FALSE(peer_connection(env("FW_ADDR4"), 8080).connected);
  EXPECT_FALSE(peer_connection(env("FW_ADDR6"), 8080).connected);
  const auto after = counts();
  for (const char* set : {"host4", "ban6"}) {
    EXPECT_GE(after.at(set).first, 1u) << set;  // the SYN, and any resent before the give-up
    EXPECT_GE(after.at(set).second, 40u * after.at(set).first) << set;
  }
  EXPECT_EQ(after.at("ban4").first, 0u);
  EXPECT_EQ(after.at("host6").first, 0u);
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

// A table of the daemon's own that lacks parts (an admin deleted a rule, a chain; an older
// version's) is completed at start, in its order, with what is in force.
TEST_F(NftablesBackend, AnIncompleteOwnTableIsCompletedAtStart) {
  const std::string hook = "type filter hook input priority filter - 1; policy accept;\n";
  const std::string three_sets =
      "set ban4 { type ipv4_addr; flags interval, timeout; }\n"
      "set ban6 { type ipv6_addr; flags interval, timeout; }\n"
      "set host4 { type ipv4_addr; flags timeout; }\n";
  const std::string sets = three_sets + "set host6 { type ipv6_addr; flags timeout; }\n";
  struct incomplete {
    const char* what;
    std::string table;
  } cases[] = {
      {"only a chain", "chain input { " + hook + " }\n"},
      {"no chain", sets},
      {"a chain without rules, as nft flush table leaves it", sets + "chain input { " + hook + "}\n"},
      {"the rules of the single addresses missing",
       sets + "chain input { " + hook + "ip saddr @ban4 drop\nip6 saddr @ban6 drop\n}\n"},
      {"a rule missing", sets + "chain input { " + hook + "ip saddr @ban4 drop\nip saddr @host4 drop\nip6 saddr @host6 drop\n}\n"},
      {"the rules out of order",
       sets + "chain input { " + hook + "ip saddr @host4 drop\nip6 saddr @host6 drop\nip saddr @ban4 drop\nip6 saddr @ban6 drop\n}\n"},
      {"set host6 missing", three_sets + "chain input { " + hook + "ip saddr @ban4 drop\nip6 saddr @ban6 drop\nip saddr @host4 drop\n}\n"},
  };
  for (const auto& c : cases) {
    nft_script("table inet thornwall {}\n");
    nft({"delete", "table", "inet", "thornwall"});
    nft_script("table inet thornwall {\n" + c.table + "}\n");
    nftables_backend nft_backend;
    outcome started = nft_backend.start({ban("192.0.2.2", 600), ban("2001:db8:7477::2", 600), ban("198.51.100.0/24", 600)});
    ASSERT_TRUE(started.ok) << c.what << ": " << started.cause;
    EXPECT_EQ(started.cause.find("table inet thornwall lacked parts ("), 0u) << c.what << ": " << started.cause;
    EXPECT_EQ(listed_table(), own_shape()) << c.what << ": " << listed_table().dump(1);
    EXPECT_EQ(keys(banned(true)), (std::set<std::string>{"192.0.2.2", "198.51.100.0/24"})) << c.what;
    EXPECT_EQ(keys(banned(false)), (std::set<std::string>{"2001:db8:7477::2"})) << c.what;
    EXPECT_TRUE(quorvan::sinks::nftables_access().ok) << c.what;
  }
}

// Whatever an admin or a reload of nftables.service does to the table, the running sink puts it
// back within a second, every ban in force with it, and says what it found and did.
TEST_F(NftablesBackend, TableChangedUnderTheDaemonIsPutBackWithEveryBan) {
  const std::vector<change> in_force{ban("192.0.2.2", 600), ban("2001:db8:7477::2", 900), ban("198.51.100.0/24", 3600),
                                     ban("198.51.100.128/25", 7200),  // inside the /24: waits behind it
                                     ban("2001:db8:1::/48", 86400)};
  const std::set<std::string> four{"192.0.2.2", "198.51.100.0/24"}, six{"2001:db8:7477::2", "2001:db8:1::/48"};
  struct disruption {
    const char* what;
    std::function<std::string()> script;
    const char* found;  // in the log line
  } cases[] = {
      {"flush ruleset, as nftables.conf begins", [] { return "flush ruleset\n" + std::string(other_table); },
       "table inet thornwall was gone"},
      {"delete table", [] { return std::string("delete table inet thornwall\n"); }, "table inet thornwall was gone"},
      {"flush table", [] { return std::string("flush table inet thornwall\n"); }, "chain input held 0 of its 4 rules"},
      {"a chain deleted", [] { return std::string("flush chain inet thornwall input\ndelete chain inet thornwall input\n"); },
       "chain input was gone"},
      {"a rule deleted", [] { return "delete rule inet thornwall input handle " + rule_handle("host4") + "\n"; },
       "chain input held 3 of its 4 rules"},
      {"elements deleted",
       [] { return std::string("delete element inet thornwall host4 { 192.0.2.2 }\n"
                               "delete element inet thornwall ban6 { 2001:db8:1::/48 }\n"); },
       "2 bans were not in the sets"},
  };
  for (const auto& c : cases) {
    nft({"flush", "ruleset"});
    nft_script(other_table);
    running_sink running(in_force);
    ASSERT_TRUE(running.sink) << c.what;
    ASSERT_TRUE(holds(four, six)) << c.what << ": not as started";

    nft_script(c.script());
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(within(std::chrono::milliseconds(3000), [&] { return holds(four, six); }))
        << c.what << ": not put back\n" << nft({"list", "ruleset"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
    // Checked four times a second: within one, with room for a loaded machine's listing.
    EXPECT_LT(took.count(), 1500) << c.what;
    std::cout << c.what << ": put back in " << took.count() << " ms\n";
    for (const auto& l : running.logged()) std::cout << "  log: " << l << "\n";

    EXPECT_TRUE(within(std::chrono::milliseconds(2000), [&] { return running.sink->now().restored_at != 0; })) << c.what;
    const std::vector<std::string> lines = running.logged();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("nftables: the firewall changed under thornwalld (" + std::string(c.found)), std::string::npos)
        << c.what << ": " << lines[0];
    EXPECT_NE(lines[0].find("); put back "), std::string::npos) << c.what << ": " << lines[0];
    EXPECT_EQ(running.sink->now().restored.find(c.found), 0u) << c.what << ": " << running.sink->now().restored;
    EXPECT_TRUE(running.sink->now().problem.empty()) << c.what;
  }
}

// The nftables backend with its check() calls counted: a sink that polled would call it four
// times a second.
class counted final : public quorvan::sinks::backend {
 public:
  counted(std::unique_ptr<nftables_backend> inner, std::atomic<int>& checks) : inner_(std::move(inner)), checks_(checks) {}
  std::string kind() const override { return inner_->kind(); }
  outcome start(const std::vector<change>& in_force) override { return inner_->start(in_force); }
  std::vector<outcome> apply(const std::vector<change>& batch) override { return inner_->apply(batch); }
  check_report check(const quorvan::sinks::in_force_now& in_force) override {
    ++checks_;
    return inner_->check(in_force);
  }
  bool checks() const override { return true; }
  std::unique_ptr<quorvan::sinks::watch> watch_changes() override { return inner_->watch_changes(); }
  std::chrono::steady_clock::time_point check_due() const override { return inner_->check_due(); }
  std::vector<dropped_count> dropped() override { return inner_->dropped(); }

 private:
  std::unique_ptr<nftables_backend> inner_;
  std::atomic<int>& checks_;
};

// An idle sink is not woken for checks: it looks when the kernel says a transaction was
// committed, and then puts back at once what another program's took away; a wider prefix's lapse
// is the one thing it keeps a timer for, and only while the wider one holds a narrower back.
TEST_F(NftablesBackend, ChecksFollowTheRulesetsEventsNotATimer) {
  std::atomic<int> checks{0};
  auto count = [&](std::unique_ptr<nftables_backend> inner) -> std::unique_ptr<quorvan::sinks::backend> {
    return std::make_unique<counted>(std::move(inner), checks);
  };
  const std::vector<change> in_force{ban("192.0.2.2", 600), ban("198.51.100.0/24", 600)};
  running_sink running(in_force, {}, count);
  ASSERT_TRUE(running.sink);
  ASSERT_TRUE(holds({"192.0.2.2", "198.51.100.0/24"}, {}));
  // A window to see nothing happen in, not a wait for something: a timer would have checked 4 times.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(checks.load(), 0) << "checked while nothing changed";

  nft_script("flush ruleset\n" + std::string(other_table));
  EXPECT_TRUE(within(std::chrono::milliseconds(3000), [&] { return holds({"192.0.2.2", "198.51.100.0/24"}, {}); }))
      << "not put back\n" << nft({"list", "ruleset"});
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), [&] { return running.sink->now().restored_at != 0; }));
  // The flush's look, and one for the restore's own commit (the group left while it ran).
  EXPECT_GE(checks.load(), 1);
  EXPECT_LE(checks.load(), 3);

  // A wider ban over a narrower one, running out in 2 s: the narrower is back once it has, with
  // no check called from here.
  const int before = checks.load();
  running.ban("198.51.100.0/23", 2);
  ASSERT_TRUE(within(std::chrono::milliseconds(2000), [&] { return keys(elements("ban4")) == std::set<std::string>{"198.51.100.0/23"}; }));
  EXPECT_TRUE(within(std::chrono::milliseconds(5000), [&] { return keys(elements("ban4")) == std::set<std::string>{"198.51.100.0/24"}; }))
      << nft({"list", "set", "inet", "thornwall", "ban4"});
  // The batch's own commit, the lapse, the give-back's commit: a handful, not a timer's ten.
  EXPECT_LE(checks.load() - before, 5);
}

// The subscription the sink waits on: a message for each transaction committed, and none while
// a big transaction of the daemon's own holds a quiet, after which a look is owed all the same.
TEST_F(NftablesBackend, EventsSayATransactionCameAndFallSilentForBigOnes) {
  namespace netlink = quorvan::sinks::netlink;
  netlink::events events;
  ASSERT_EQ(events.failed(), "");
  EXPECT_FALSE(events.drain());
  // The kernel queues a commit's messages before nft returns: nothing to wait for.
  auto readable = [&] {
    pollfd p[2] = {{events.socket(), POLLIN, 0}, {events.nudged(), POLLIN, 0}};
    return poll(p, 2, 0) > 0;
  };
  struct step {
    const char* what;
    std::size_t quiet;  // elements of the daemon's transaction held over the commit; 0: none
    bool owed;
  } steps[] = {
      {"another program's commit", 0, true},
      {"beside a small transaction of the daemon's", 10, true},
      {"beside a big one: unheard, but owed once it ends", netlink::quiet::big, true},
  };
  int n = 0;
  for (const step& st : steps) {
    {
      netlink::quiet q(st.quiet);
      nft({"add", "table", "inet", "events_" + std::to_string(n++)});
      if (st.quiet >= netlink::quiet::big) EXPECT_FALSE(readable()) << st.what << ": heard while quiet";
    }
    EXPECT_TRUE(readable()) << st.what;
    EXPECT_EQ(events.drain(), st.owed) << st.what;
    EXPECT_FALSE(events.drain()) << st.what << ": owed twice";
  }
  events.nudge();  // a nudge wakes a poll and owes nothing
  EXPECT_TRUE(readable());
  EXPECT_FALSE(events.drain());
}

// A change the kernel refuses (the table made over into another shape) is marked not held, tried
// again, and reported landed only once it is: after the table is back.
TEST_F(NftablesBackend, RefusedChangeIsTriedAgainAndNeverReportedLanded) {
  running_sink running({ban("192.0.2.2", 600)});
  ASSERT_TRUE(running.sink);
  nft_script("delete table inet thornwall\n"
             "table inet thornwall {\nset host4 { type ipv6_addr; flags timeout; }\n}\n");
  running.ban("203.0.113.5", 600);

  ASSERT_TRUE(within(std::chrono::milliseconds(3000), [&] { return !running.reported().empty(); }));
  const auto first = running.reported();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "203.0.113.5");
  EXPECT_FALSE(first[0].second.ok);
  EXPECT_NE(first[0].second.cause.find("tried again in 1 s"), std::string::npos) << first[0].second.cause;
  EXPECT_TRUE(running.sink->pending("203.0.113.5"));
  EXPECT_FALSE(running.sink->held("203.0.113.5"));
  EXPECT_TRUE(running.sink->held("192.0.2.9"));
  EXPECT_EQ(running.sink->now().retrying, 1u);
  // The check finds the table in a shape not the daemon's, says so once, and changes nothing.
  ASSERT_TRUE(within(std::chrono::milliseconds(3000), [&] { return !running.sink->now().problem.empty(); }));
  EXPECT_NE(running.sink->now().problem.find("exists in a shape thornwalld does not make"), std::string::npos)
      << running.sink->now().problem;
  EXPECT_FALSE(running.sink->held("192.0.2.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // retries and checks go on meanwhile
  EXPECT_EQ(running.reported().size(), 1u) << "a failed retry was reported";
  EXPECT_EQ(running.logged().size(), 1u);
  EXPECT_TRUE(elements("host4").empty());

  nft({"delete", "table", "inet", "thornwall"});
  ASSERT_TRUE(within(std::chrono::milliseconds(3000), [&] { return running.reported().size() == 2; }));
  const auto second = running.reported();
  EXPECT_EQ(second[1].first, "203.0.113.5");
  EXPECT_TRUE(second[1].second.ok) << second[1].second.cause;
  EXPECT_TRUE(within(std::chrono::milliseconds(1000), [&] { return !running.sink->pending("203.0.113.5"); }));
  EXPECT_TRUE(running.sink->held("203.0.113.5"));
  EXPECT_TRUE(running.sink->held("192.0.2.2"));
  EXPECT_EQ(running.sink->now().retrying, 0u);
  EXPECT_TRUE(running.sink->now().problem.empty());
  EXPECT_EQ(keys(elements("host4")), (std::set<std::string>{"192.0.2.2", "203.0.113.5"}));
}

// The kernel refuses a prefix that overlaps another in its set: a wider one takes the place of
// the narrower ones it covers, one inside a banned prefix waits behind it, and they come back
// when it goes, lifted or run out, for the time they have left.
TEST_F(NftablesBackend, OverlappingPrefixesKeepTheWiderAndGiveBackTheNarrower) {
  nftables_backend nft_backend;
  ASSERT_TRUE(nft_backend.start({ban("10.9.9.0/24", 600), ban("10.9.0.0/16", 60)}).ok);  // overlapping at start
  EXPECT_EQ(keys(elements("ban4")), (std::set<std::string>{"10.9.0.0/16"}));

  using set = std::set<std::string>;
  struct step {
    const char* what;
    std::vector<change> batch;
    const char* set_name;
    set after;
  } steps[] = {
      {"a v4 prefix", {ban("10.1.1.0/24", 3600)}, "ban4", {"10.1.1.0/24", "10.9.0.0/16"}},
      {"a wider over it", {ban("10.1.0.0/16", 600)}, "ban4", {"10.1.0.0/16", "10.9.0.0/16"}},
      {"a narrower inside the wider", {ban("10.1.7.0/24", 900)}, "ban4", {"10.1.0.0/16", "10.9.0.0/16"}},
      {"the wider lifted: the narrower back", {lift("10.1.0.0/16")}, "ban4", {"10.1.1.0/24", "10.1.7.0/24", "10.9.0.0/16"}},
      {"v6: narrower and wider in one batch", {ban("2001:db8:1:2::/64", 600), ban("2001:db8::/32", 1800)}, "ban6",
       {"2001:db8::/32"}},
      {"v6: the narrower lifted inside", {lift("2001:db8:1:2::/64")}, "ban6", {"2001:db8::/32"}},
      {"v6: a narrower that outlasts it", {ban("2001:db8:5::/48", 7200)}, "ban6", {"2001:db8::/32"}},
      {"v6: the wider lifted", {lift("2001:db8::/32")}, "ban6", {"2001:db8:5::/48"}},
  };
  for (const auto& st : steps) {
    for (const outcome& o : nft_backend.apply(st.batch)) EXPECT_TRUE(o.ok) << st.what << ": " << o.cause;
    EXPECT_EQ(keys(elements(st.set_name)), st.after) << st.what;
  }
  // What comes back keeps the time it had left, not the wider one's.
  const auto back = elements("ban4");
  EXPECT_GT(back.at("10.1.1.0/24"), 3500);
  EXPECT_LE(back.at("10.1.1.0/24"), 3600);
  EXPECT_GT(back.at("10.1.7.0/24"), 800);
  EXPECT_LE(back.at("10.1.7.0/24"), 900);

  // A wider ban that runs out in the kernel gives back what it covered at the next check.
  for (const outcome& o : nft_backend.apply({ban("2001:db8::/32", 2)})) EXPECT_TRUE(o.ok) << o.cause;
  EXPECT_EQ(keys(elements("ban6")), (set{"2001:db8::/32"}));
  const std::time_t wider_ends = std::time(nullptr) + 2;
  auto in_force = [&] {  // as the daemon holds them, each with its time left
    std::vector<change> bans{ban("10.9.9.0/24", 600), ban("10.9.0.0/16", 60), ban("10.1.1.0/24", 3600),
                             ban("10.1.7.0/24", 900), ban("2001:db8:5::/48", 7200)};
    if (wider_ends > std::time(nullptr)) bans.push_back(ban("2001:db8::/32", wider_ends - std::time(nullptr)));
    return bans;
  };
  EXPECT_TRUE(within(std::chrono::milliseconds(6000), [&] {
    nft_backend.check(in_force);
    return keys(elements("ban6")) == set{"2001:db8:5::/48"};
  })) << nft({"list", "set", "inet", "thornwall", "ban6"});
}

}  // namespace

// forward and early_drop add base chains that drop exactly as input does; a start makes the
// table hold the chains asked for and no other of the daemon's, and a running sink puts each
// back when it is changed under it.
TEST_F(NftablesBackend, EveryBaseChainAskedForHoldsEveryDropAndComesBack) {
  struct start {
    bool forward, early_drop;
    std::vector<std::string> chains;  // beside input
    const char* says;                 // in start()'s cause; "" for nothing to say
  } starts[] = {
      {true, true, {"forward", "prerouting"}, ""},
      {true, true, {"forward", "prerouting"}, ""},  // its own table again: as it is
      {true, false, {"forward"}, "chain prerouting is off (early_drop = false)); took out chain prerouting"},
      {false, false, {}, "chain forward is off (forward = false)); took out chain forward"},
      {true, false, {"forward"}, "chain forward was gone); put back chain forward and its rules"},  // an input-only table, as before forward
      {false, true, {"prerouting"}, "chain prerouting was gone"},
  };
  nft({"flush", "ruleset"});
  nft_script(other_table);
  for (const auto& st : starts) {
    nftables_backend nft_backend(chains_of(st.forward, st.early_drop));
    outcome started = nft_backend.start({ban("192.0.2.2", 600), ban("198.51.100.0/24", 600)});
    const std::string what = std::string("forward ") + (st.forward ? "on" : "off") + ", early_drop " +
                             (st.early_drop ? "on" : "off");
    ASSERT_TRUE(started.ok) << what << ": " << started.cause;
    if (*st.says == '\0') {
      EXPECT_TRUE(started.cause.empty()) << what << ": " << started.cause;
    } else {
      EXPECT_NE(started.cause.find(st.says), std::string::npos) << what << ": " << started.cause;
    }
    EXPECT_EQ(by_chain(listed_table()), shape_with(st.chains)) << what << ": " << listed_table().dump(1);
    EXPECT_EQ(keys(banned(true)), (std::set<std::string>{"192.0.2.2", "198.51.100.0/24"})) << what;
    EXPECT_TRUE(quorvan::sinks::nftables_access().ok) << what;
  }

  struct disruption {
    const char* what;
    const char* script;
    const char* found;
  } cases[] = {
      {"chain forward deleted", "flush chain inet thornwall forward\ndelete chain inet thornwall forward\n",
       "chain forward was gone"},
      {"chain prerouting flushed", "flush chain inet thornwall prerouting\n", "chain prerouting held 0 of its 4 rules"},
      {"flush table", "flush table inet thornwall\n",
       "chain input held 0 of its 4 rules; chain forward held 0 of its 4 rules; chain prerouting held 0 of its 4 rules"},
  };
  const json full = shape_with({"forward", "prerouting"});
  for (const auto& c : cases) {
    nft({"flush", "ruleset"});
    nft_script(other_table);
    running_sink running({ban("192.0.2.2", 600)}, chains_of(true, true));
    ASSERT_TRUE(running.sink) << c.what;
    ASSERT_EQ(by_chain(listed_table()), full) << c.what;
    nft_script(c.script);
    EXPECT_TRUE(within(std::chrono::milliseconds(3000), [&] {
      auto listing = run_program("/usr/sbin/nft", {"-j", "-t", "list", "table", "inet", "thornwall"});
      return listing.code == 0 && by_chain(listed_table()) == full && keys(banned(true)) == std::set<std::string>{"192.0.2.2"};
    })) << c.what << ": not put back\n" << nft({"list", "ruleset"});
    EXPECT_TRUE(within(std::chrono::milliseconds(2000), [&] { return running.sink->now().restored_at != 0; })) << c.what;
    EXPECT_EQ(running.sink->now().restored.find(c.found), 0u) << c.what << ": " << running.sink->now().restored;
  }
}
