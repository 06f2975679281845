#include "sinks/nftables.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "address/address.hpp"
#include "address/prefix_set.hpp"
#include "sinks/set_elements.hpp"

namespace quorvan::sinks {

using json = nlohmann::json;

namespace {

// Whether the ruleset went from generation was to now by no commit but the daemon's own (its
// blocklists' included).
bool same_or_own(const std::optional<std::uint32_t>& was, const std::optional<std::uint32_t>& now) {
  if (was == now) return true;
  return was && now && netlink::own_generations(*was, *now);
}

constexpr const char* family = "inet";
constexpr const char* table_name = "thornwall";

// The sets, by family: single addresses in a plain set (host4, host6), prefixes in an interval
// set (ban4, ban6). libnftables 1.0.6 reads every element of every interval set in the ruleset
// before it changes any element (about 40 ms at 10,000), and a plain set costs it nothing, so
// the many single addresses stay out of the interval sets.
struct set_kind {
  const char* name;
  const char* type;
  bool interval;
};
constexpr set_kind all_sets[] = {{"ban4", "ipv4_addr", true},
                                 {"ban6", "ipv6_addr", true},
                                 {"host4", "ipv4_addr", false},
                                 {"host6", "ipv6_addr", false}};

const set_kind* set_named(std::string_view name) {
  for (const set_kind& k : all_sets) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// The base chains, each holding every rule of ban_rules(), so that a rule or set added there
// drops in each of them. input and forward run just before the filter chains of others (an
// admin's accept, Docker's, libvirt's FORWARD), whose accept cannot undo a drop; prerouting runs
// at raw, before connection tracking and DNAT, so a flood costs neither a conntrack entry nor a
// NAT lookup.
struct chain_kind {
  const char* name;
  const char* hook;
  int priority;
  const char* why_off;  // the setting that leaves it out
};
constexpr chain_kind all_chains[] = {{"input", "input", -1, nullptr},
                                     {"forward", "forward", -1, "forward = false"},
                                     {"prerouting", "prerouting", -300, "early_drop = false"}};

const chain_kind* chain_named(std::string_view name) {
  for (const chain_kind& k : all_chains) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// The chains o asks for, in the order of all_chains: input always.
std::vector<const chain_kind*> chains_of(const options& o) {
  std::vector<const chain_kind*> out{&all_chains[0]};
  if (o.forwards()) out.push_back(&all_chains[1]);
  if (o.early_drop) out.push_back(&all_chains[2]);
  return out;
}

// One set element: its set and its value as nftables' JSON writes it, a plain address or
// {"prefix": {"addr", "len"}}.
struct element {
  bool v4 = true;
  bool prefix = false;
  json value;
  address::prefix net;  // the address, or the prefix's first address and length
  const char* set() const { return prefix ? (v4 ? "ban4" : "ban6") : (v4 ? "host4" : "host6"); }
};

// "ADDR" or "ADDR/LEN" to an element, or nothing when the text is not exactly that. Host bits of
// a prefix are cleared (nft would clear them too; a lift must name the element as it was added),
// a full-length prefix is its address, and IPv4-mapped IPv6 is IPv4.
std::optional<element> parse_element(std::string_view text) {
  std::string_view address_text = text;
  int length = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address_text = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    length = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + (c - '0');
    }
  }
  std::optional<address::ip> ip = address::parse(address_text);
  if (!ip) return std::nullopt;
  if (ip->is_v4 && length >= 0 && address_text.find(':') != std::string_view::npos) {
    if (length >= 96) {
      length -= 96;
    } else {  // an IPv6 prefix wider than the mapped range: keep it IPv6
      address::ip six;
      six.bytes[10] = 0xff;
      six.bytes[11] = 0xff;
      std::copy_n(ip->bytes.begin(), 4, six.bytes.begin() + 12);
      ip = six;
    }
  }
  if (length > ip->bits()) return std::nullopt;
  if (length == ip->bits()) length = -1;
  if (length >= 0) {
    for (int bit = length; bit < ip->bits(); ++bit) {
      ip->bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
  }
  element e;
  e.v4 = ip->is_v4;
  e.prefix = length >= 0;
  e.net = {*ip, length >= 0 ? length : ip->bits()};
  std::string canonical = address::to_text(*ip);
  if (length < 0) {
    e.value = canonical;
  } else {
    e.value = json::object({{"prefix", json::object({{"addr", canonical}, {"len", length}})}});
  }
  return e;
}

// The key an element is known by in both directions (batch and listing): its set and its value
// after parse_element, so that every spelling of one element is one key.
std::string key_of(const element& e) { return std::string(e.set()) + " " + e.value.dump(); }

json timed(const json& value, std::int64_t seconds) {
  return json::object({{"elem", json::object({{"val", value}, {"timeout", seconds}})}});
}

json elements_command(const char* verb, const char* set, json items) {
  return json::object({{verb, json::object({{"element", json::object({{"family", family},
                                                                       {"table", table_name},
                                                                       {"name", set},
                                                                       {"elem", std::move(items)}})}})}});
}

// An element of a set as the kernel holds it now.
struct held {
  json value;                           // as listed
  std::optional<std::int64_t> expires;  // whole seconds left, floored; none: no timeout
};

// Above this many deletes in one set, a batch rewrites the set instead (flush, then add what
// stays and what is new, in the same transaction): nft 1.0.6 deletes from an interval set in
// time proportional to the set's size for each element (10,000 lifts from a set of 10,000:
// about 20 s), while flush and add of the same 10,000 take a tenth of a second. A rewritten
// element keeps its time left rounded up to the second, so a ban never ends early.
constexpr std::size_t rewrite_above = 8;

// Each drop rule counts what it stops in a named counter of the set's, which a listing of the
// table's counters reads without listing the sets.
std::string counter_of(const char* set) { return std::string("drop_") + set; }

// counted: the rule as made now; without, as an older version made it (read as ours, laid anew).
json ban_rule_expr(const char* protocol, const char* set, bool counted = true) {
  json expr = json::array(
      {json::object({{"match", json::object({{"op", "=="},
                                             {"left", json::object({{"payload", json::object({{"protocol", protocol},
                                                                                              {"field", "saddr"}})}})},
                                             {"right", std::string("@") + set}})}})});
  if (counted) expr.push_back(json::object({{"counter", counter_of(set)}}));
  expr.push_back(json::object({{"drop", nullptr}}));
  return expr;
}

json counter_object(const set_kind& k) {
  return json::object({{"family", family}, {"table", table_name}, {"name", counter_of(k.name)}});
}

json table_ref() { return json::object({{"family", family}, {"name", table_name}}); }

json set_object(const set_kind& k) {
  return json::object({{"family", family}, {"table", table_name}, {"name", k.name}, {"type", k.type},
                       {"flags", k.interval ? json::array({"interval", "timeout"}) : json::array({"timeout"})}});
}

json chain_object(const chain_kind& c) {
  return json::object({{"family", family}, {"table", table_name}, {"name", c.name}, {"type", "filter"},
                       {"hook", c.hook}, {"prio", c.priority}, {"policy", "accept"}});
}

json chain_ref(const chain_kind& c) {
  return json::object({{"family", family}, {"table", table_name}, {"name", c.name}});
}

// The rules of every base chain, in order: the prefixes' sets, then the single addresses'.
const std::vector<json>& ban_rules() {
  static const std::vector<json> rules{ban_rule_expr("ip", "ban4"), ban_rule_expr("ip6", "ban6"),
                                       ban_rule_expr("ip", "host4"), ban_rule_expr("ip6", "host6")};
  return rules;
}

// The same rules as an older version made them, without their counters.
const std::vector<json>& uncounted_rules() {
  static const std::vector<json> rules{
      ban_rule_expr("ip", "ban4", false), ban_rule_expr("ip6", "ban6", false),
      ban_rule_expr("ip", "host4", false), ban_rule_expr("ip6", "host6", false)};
  return rules;
}

// A base chain laid anew: the chain itself when it is missing, then ban_rules() in order.
void append_chain(json& commands, const chain_kind& c, bool chain_missing) {
  if (chain_missing) commands.push_back(json::object({{"add", json::object({{"chain", chain_object(c)}})}}));
  for (const json& expr : ban_rules()) {
    commands.push_back(json::object({{"add", json::object({{"rule", json::object({{"family", family},
                                                                                  {"table", table_name},
                                                                                  {"chain", c.name},
                                                                                  {"expr", expr}})}})}}));
  }
}

void append_creation(json& commands, const std::vector<const chain_kind*>& chains) {
  commands.push_back(json::object({{"add", json::object({{"table", table_ref()}})}}));
  for (const set_kind& k : all_sets) {
    commands.push_back(json::object({{"add", json::object({{"set", set_object(k)}})}}));
    commands.push_back(json::object({{"add", json::object({{"counter", counter_object(k)}})}}));
  }
  for (const chain_kind* c : chains) append_chain(commands, *c, true);
}

void append_flush(json& commands, bool hosts_too = true) {
  for (const set_kind& k : all_sets) {
    if (!hosts_too && !k.interval) continue;
    commands.push_back(json::object(
        {{"flush", json::object({{"set", json::object({{"family", family}, {"table", table_name}, {"name", k.name}})}})}}));
  }
}

bool keys_within(const json& object, std::initializer_list<const char*> allowed) {
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) == allowed.end()) {
      return false;
    }
  }
  return true;
}

std::string cause_of_shape(const std::string& what) {
  return "table inet thornwall exists in a shape thornwalld does not make (" + what +
         "); it is left as it is: remove or rename it (nft delete table inet thornwall) if it is not in use";
}

// What a table of the daemon's own lacks: sets, a chain, rules (an older version made ban4 and
// ban6 and their rules alone; an admin deleted a rule; forward = true is new), and the chains of
// the daemon's that the configuration now leaves out.
struct shape {
  struct chain_found {
    bool present = false;
    std::vector<json> rules;  // of ours, as listed, in order
    bool rules_off() const { return rules != ban_rules(); }
    bool uncounted() const { return rules == uncounted_rules(); }  // an older version's
  };
  std::vector<const set_kind*> sets_missing;
  std::vector<const set_kind*> counters_missing;  // an older version's table made none
  std::map<std::string, chain_found> chains;  // by name: every chain of all_chains listed
  std::vector<const chain_kind*> wanted;      // the chains the backend keeps

  const chain_found& of(const chain_kind& c) const {
    static const chain_found none;
    auto at = chains.find(c.name);
    return at == chains.end() ? none : at->second;
  }
  bool is_wanted(const chain_kind& c) const { return std::find(wanted.begin(), wanted.end(), &c) != wanted.end(); }
  // Chains of ours present that the configuration leaves out: taken out.
  std::vector<const chain_kind*> unwanted() const {
    std::vector<const chain_kind*> out;
    for (const chain_kind& c : all_chains) {
      if (of(c).present && !is_wanted(c)) out.push_back(&c);
    }
    return out;
  }
  bool complete() const {
    if (!sets_missing.empty() || !counters_missing.empty() || !unwanted().empty()) return false;
    for (const chain_kind* c : wanted) {
      if (!of(*c).present || of(*c).rules_off()) return false;
    }
    return true;
  }

  // What it lacks, in words: "set host4 was gone; chain input held 2 of its 4 rules".
  std::string lacks() const {
    std::string words;
    auto say = [&](const std::string& w) { words += (words.empty() ? "" : "; ") + w; };
    for (const set_kind* k : sets_missing) say("set " + std::string(k->name) + " was gone");
    for (const set_kind* k : counters_missing) say("counter " + counter_of(k->name) + " was gone");
    for (const chain_kind* c : wanted) {
      const chain_found& f = of(*c);
      if (!f.present) {
        say("chain " + std::string(c->name) + " was gone");
      } else if (f.uncounted()) {
        say("chain " + std::string(c->name) + "'s rules counted nothing");
      } else if (f.rules_off()) {
        say("chain " + std::string(c->name) + " held " + std::to_string(f.rules.size()) + " of its " +
            std::to_string(ban_rules().size()) + " rules" + (f.rules.size() == ban_rules().size() ? ", out of order" : ""));
      }
    }
    for (const chain_kind* c : unwanted()) say("chain " + std::string(c->name) + " is off (" + c->why_off + ")");
    return words;
  }
  // What completing it puts back, in words.
  std::string puts_back() const {
    std::string words;
    auto say = [&](const std::string& w) { words += (words.empty() ? "" : ", ") + w; };
    for (const set_kind* k : sets_missing) say("set " + std::string(k->name));
    for (const set_kind* k : counters_missing) say("counter " + counter_of(k->name));
    for (const chain_kind* c : wanted) {
      const chain_found& f = of(*c);
      if (!f.present) {
        say("chain " + std::string(c->name) + " and its rules");
      } else if (f.rules_off()) {
        say("the rules of chain " + std::string(c->name));
      }
    }
    return words;
  }
  // What completing it takes out, in words: "took out chain prerouting"; empty for nothing.
  std::string took_out() const {
    std::string words;
    for (const chain_kind* c : unwanted()) words += (words.empty() ? "took out chain " : ", chain ") + std::string(c->name);
    return words;
  }
  // The commands that complete it, in one transaction: a chain's rules are laid anew whole, so
  // that they stay in their order.
  void append_completion(json& commands) const {
    for (const set_kind* k : sets_missing) {
      commands.push_back(json::object({{"add", json::object({{"set", set_object(*k)}})}}));
    }
    for (const set_kind* k : counters_missing) {  // before the rules that name them
      commands.push_back(json::object({{"add", json::object({{"counter", counter_object(*k)}})}}));
    }
    for (const chain_kind* c : wanted) {
      const chain_found& f = of(*c);
      if (f.present && !f.rules_off()) continue;
      if (f.present) commands.push_back(json::object({{"flush", json::object({{"chain", chain_ref(*c)}})}}));
      append_chain(commands, *c, !f.present);
    }
    for (const chain_kind* c : unwanted()) {
      commands.push_back(json::object({{"flush", json::object({{"chain", chain_ref(*c)}})}}));
      commands.push_back(json::object({{"delete", json::object({{"chain", chain_ref(*c)}})}}));
    }
  }
};

// The shape check of an existing table, over a listing of it. Sets beyond ban4, ban6, host4 and
// host6, chains beyond those of all_chains, rules or objects, a changed hook, priority, policy,
// type or flag: all refused, since a rule of someone else's could undo the bans. What is the
// daemon's own but missing (a set, a chain, some of its rules) is noted in *found, to be
// completed with the chains wanted.
outcome check_shape(const std::vector<std::pair<std::string, json>>& objects,
                    const std::vector<const chain_kind*>& wanted, shape* found) {
  std::set<std::string> sets_seen, counters_seen;
  std::map<std::string, shape::chain_found> chains;
  for (const auto& [kind, object] : objects) {
    if (kind == "table") {
      if (!keys_within(object, {"family", "name", "handle"})) return {false, cause_of_shape("the table has flags: " + object.dump())};
    } else if (kind == "set") {
      const std::string name = object.value("name", "");
      const set_kind* k = set_named(name);
      std::set<std::string> flags;
      if (object.contains("flags") && object["flags"].is_array()) {
        for (const auto& f : object["flags"]) flags.insert(f.is_string() ? f.get<std::string>() : f.dump());
      }
      const std::set<std::string> wanted_flags =
          k && k->interval ? std::set<std::string>{"interval", "timeout"} : std::set<std::string>{"timeout"};
      if (k == nullptr || object.value("type", json()).dump() != json(k->type).dump() || flags != wanted_flags ||
          !keys_within(object, {"family", "name", "table", "type", "handle", "flags", "elem"})) {
        json shown = object;
        shown.erase("elem");
        return {false, cause_of_shape("set " + shown.dump())};
      }
      sets_seen.insert(name);
    } else if (kind == "counter") {
      const std::string name = object.value("name", "");
      const bool ours = std::any_of(std::begin(all_sets), std::end(all_sets),
                                    [&](const set_kind& k) { return name == counter_of(k.name); });
      if (!ours || !keys_within(object, {"family", "name", "table", "handle", "packets", "bytes"})) {
        return {false, cause_of_shape("counter " + object.dump())};
      }
      counters_seen.insert(name);
    } else if (kind == "chain") {
      const chain_kind* c = chain_named(object.value("name", ""));
      json listed = object;
      listed.erase("handle");
      if (c == nullptr || listed != chain_object(*c)) return {false, cause_of_shape("chain " + object.dump())};
      chains[c->name].present = true;
    } else if (kind == "rule") {
      const json expr = object.value("expr", json());
      const std::string chain = object.value("chain", "");
      const bool ours = std::find(ban_rules().begin(), ban_rules().end(), expr) != ban_rules().end() ||
                        std::find(uncounted_rules().begin(), uncounted_rules().end(), expr) !=
                            uncounted_rules().end();
      if (!keys_within(object, {"family", "table", "chain", "handle", "expr"}) || chain_named(chain) == nullptr ||
          !ours) {
        return {false, cause_of_shape("chain " + chain +
                                      " holds a rule other than \"ip saddr @ban4 drop; ip6 saddr @ban6 drop; "
                                      "ip saddr @host4 drop; ip6 saddr @host6 drop\": " + object.dump())};
      }
      chains[chain].rules.push_back(expr);
    } else {
      return {false, cause_of_shape("a " + kind + " " + object.dump())};
    }
  }
  *found = {};
  for (const set_kind& k : all_sets) {
    if (sets_seen.count(k.name) == 0) found->sets_missing.push_back(&k);
    if (counters_seen.count(counter_of(k.name)) == 0) found->counters_missing.push_back(&k);
  }
  found->chains = std::move(chains);
  found->wanted = wanted;
  return {};
}

bool has_net_admin() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::string trimmed(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The elements of a set as a listing gives them (the set's object, "elem" and all): each by its
// key_of where it is an address or a prefix, the rest (a range an admin added) in *unkeyed.
void read_held(const json& set, std::map<std::string, held>& present, std::vector<held>* unkeyed) {
  if (!set.contains("elem") || !set["elem"].is_array()) return;
  for (const json& entry : set["elem"]) {
    held h;
    h.value = entry;
    if (entry.is_object() && entry.contains("elem")) {
      h.value = entry["elem"].value("val", json());
      if (entry["elem"].contains("expires")) h.expires = entry["elem"]["expires"].get<std::int64_t>();
    }
    std::optional<element> e;
    if (h.value.is_string()) {
      e = parse_element(h.value.get<std::string>());
    } else if (h.value.is_object() && h.value.contains("prefix")) {
      e = parse_element(h.value["prefix"].value("addr", "") + "/" + h.value["prefix"].value("len", json(0)).dump());
    }
    if (e) {
      // A plain address in an interval set is still the set's own.
      e->prefix = set_named(set.value("name", "")) != nullptr && set_named(set.value("name", ""))->interval;
      present.emplace(key_of(*e), std::move(h));
    } else if (unkeyed != nullptr) {
      unkeyed->push_back(std::move(h));
    }
  }
}

}  // namespace

// One libnftables context, its output and errors kept in buffers; JSON in and out (libnftables
// 1.0.6 reads a command buffer as JSON when its output is JSON). Beside it a netlink socket that
// asks the kernel for the ruleset's generation.
struct nftables_backend::context {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  netlink::session direct;  // the single addresses' elements, past libnftables
  std::uint32_t sequence = 0;

  context() {
    if (ctx == nullptr) return;
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
  }
  ~context() {
    if (ctx != nullptr) nft_ctx_free(ctx);
    if (netlink >= 0) close(netlink);
  }
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // Runs commands ({"nftables": [...]}, one transaction); ok, or nft's error text as the cause.
  outcome run(const json& commands, std::string* output = nullptr, bool terse = false) {
    if (ctx == nullptr) return {false, "libnftables: cannot make a context"};
    unsigned int flags = NFT_CTX_OUTPUT_JSON;
    if (terse) flags |= NFT_CTX_OUTPUT_TERSE;
    nft_ctx_output_set_flags(ctx, flags);
    const std::string text = json::object({{"nftables", commands}}).dump();
    const int rc = nft_run_cmd_from_buffer(ctx, text.c_str());
    if (output != nullptr) {
      const char* out = nft_ctx_get_output_buffer(ctx);
      *output = out != nullptr ? out : "";
    } else {
      nft_ctx_get_output_buffer(ctx);  // empties it
    }
    const char* err = nft_ctx_get_error_buffer(ctx);
    if (rc == 0) return {};
    std::string cause = trimmed(err != nullptr ? err : "");
    // JSON commands have no place in a file: drop the empty location nft puts before each error.
    for (std::size_t at; (at = cause.find("internal:0:0-0: ")) != std::string::npos;) cause.erase(at, 16);
    return {false, "nftables: " + (cause.empty() ? std::string("command failed") : cause)};
  }

  // The ruleset's generation: the kernel counts every transaction committed in this network
  // namespace, whoever made it, and a refused one not at all. One netlink round trip, no
  // listing; empty when the kernel does not answer.
  std::optional<std::uint32_t> generation() {
    if (netlink < 0) return std::nullopt;
    struct {
      nlmsghdr header;
      nfgenmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++sequence;
    request.message.nfgen_family = AF_UNSPEC;
    request.message.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return std::nullopt;
    }
    for (int tries = 0; tries < 4; ++tries) {  // an answer to an earlier request that timed out is skipped
      pollfd ready{netlink, POLLIN, 0};
      if (poll(&ready, 1, 1000) != 1) return std::nullopt;
      alignas(nlmsghdr) char buffer[4096];
      ssize_t got = recv(netlink, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      std::size_t left = static_cast<std::size_t>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != sequence) continue;
        if (h->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) return std::nullopt;
        const std::size_t head = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
        if (h->nlmsg_len < head) return std::nullopt;
        std::size_t room = h->nlmsg_len - head;
        const char* at = reinterpret_cast<const char*>(h) + head;
        while (room >= sizeof(nlattr)) {
          nlattr attribute;
          std::memcpy(&attribute, at, sizeof attribute);
          if (attribute.nla_len < sizeof(nlattr) || attribute.nla_len > room) break;
          if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && attribute.nla_len >= NLA_HDRLEN + 4) {
            std::uint32_t id = 0;
            std::memcpy(&id, at + NLA_HDRLEN, sizeof id);
            return ntohl(id);
          }
          const std::size_t step = NLA_ALIGN(attribute.nla_len);
          if (step >= room) break;
          at += step;
          room -= step;
        }
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The objects of inet thornwall (terse: sets without their elements), and whether the table
  // is there at all. Only this table is listed: nft 1.0.6 writes broken JSON for a table with
  // flags (a dormant one), and another program's table must not keep the daemon from starting.
  outcome list_ours(std::vector<std::pair<std::string, json>>& objects, bool& present, bool terse = true) {
    present = false;
    objects.clear();
    std::string output;
    outcome listed = run(json::array({json::object({{"list", json::object({{"table", table_ref()}})}})}), &output, terse);
    if (!listed.ok) {
      if (listed.cause.find("No such file or directory") != std::string::npos) return {};
      return {false, "cannot list table inet thornwall: " + listed.cause};
    }
    present = true;
    json document = json::parse(output, nullptr, false);
    if (document.is_discarded() || !document.contains("nftables") || !document["nftables"].is_array()) {
      return {false, cause_of_shape("libnftables lists it in a form thornwalld does not read; a table with flags?")};
    }
    for (json& item : document["nftables"]) {
      if (!item.is_object() || item.size() != 1) continue;
      const std::string kind = item.begin().key();
      json& object = item.begin().value();
      if (kind == "metainfo" || !object.is_object()) continue;
      objects.emplace_back(kind, std::move(object));
    }
    return {};
  }

  // Ready for changes: the table listed and, when there, of the daemon's own shape, perhaps
  // lacking parts (found says which).
  outcome find_table(bool& present, const std::vector<const chain_kind*>& wanted, shape& found) {
    std::vector<std::pair<std::string, json>> objects;
    found = {};
    found.wanted = wanted;
    if (outcome listed = list_ours(objects, present); !listed.ok) return listed;
    if (!present) return {};
    return check_shape(objects, wanted, &found);
  }
};

// The prefixes banned in force, and those of them the interval sets hold. The kernel refuses a
// prefix that overlaps another of its set, so a wider ban takes the place of the narrower ones
// it covers, and they come back once it is gone while they still have time.
struct nftables_backend::model {
  struct entry {
    element e;
    std::time_t expires = 0;  // the ban's end, by the wall clock
  };
  std::map<std::string, entry> wanted;  // by key_of: every prefix ban in force
  std::map<std::string, entry> placed;  // by key_of: what the interval sets hold of them
  std::array<std::array<std::uint32_t, 129>, 2> lengths{};  // wanted's, by family (IPv4 first) and length

  void want(const element& e, std::time_t expires) {
    auto [at, fresh] = wanted.insert_or_assign(key_of(e), entry{e, expires});
    if (fresh) ++lengths[e.v4 ? 0 : 1][static_cast<std::size_t>(e.net.length)];
  }
  void drop(const std::string& key) {
    auto at = wanted.find(key);
    if (at == wanted.end()) return;
    --lengths[at->second.e.v4 ? 0 : 1][static_cast<std::size_t>(at->second.e.net.length)];
    wanted.erase(at);
  }
  // Drops the bans whose time is up (the kernel timed their elements out); true when one went.
  bool lapse(std::time_t now) {
    bool any = false;
    for (auto it = wanted.begin(); it != wanted.end();) {
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      --lengths[it->second.e.v4 ? 0 : 1][static_cast<std::size_t>(it->second.e.net.length)];
      it = wanted.erase(it);
      any = true;
    }
    for (auto it = placed.begin(); it != placed.end();) it = it->second.expires > now ? std::next(it) : placed.erase(it);
    return any;
  }
  // Whether a wider ban in force holds x: one lookup for each shorter length in use.
  bool covered(const entry& x, std::time_t now) const {
    const auto& in_use = lengths[x.e.v4 ? 0 : 1];
    for (int length = 0; length < x.e.net.length; ++length) {
      if (in_use[static_cast<std::size_t>(length)] == 0) continue;
      const address::prefix wider = address::fold(x.e.net.first, length);
      element w = x.e;
      w.net = wider;
      w.value = json::object({{"prefix", json::object({{"addr", address::to_text(wider.first)}, {"len", length}})}});
      if (auto at = wanted.find(key_of(w)); at != wanted.end() && at->second.expires > now) return true;
    }
    return false;
  }
  // What the interval sets should hold: every ban in force that no wider one holds, in key order.
  std::vector<const std::pair<const std::string, entry>*> shown(std::time_t now) const {
    std::vector<const std::pair<const std::string, entry>*> out;
    out.reserve(wanted.size());
    for (const auto& item : wanted) {
      if (item.second.expires > now && !covered(item.second, now)) out.push_back(&item);
    }
    return out;
  }
  // The same as a map of its own.
  std::map<std::string, entry> effective(std::time_t now) const {
    std::map<std::string, entry> out;
    for (const auto* item : shown(now)) out.emplace_hint(out.end(), *item);
    return out;
  }
};

// The batch's effect on each element: its last change decides (a ban then a lift of one address
// is a lift), and every change of that element in the batch gets the outcome of that one.
struct nftables_backend::net_change {
  element e;
  std::string key;
  bool ban = true;
  std::int64_t seconds = 0;
  std::vector<std::size_t> indices;  // in the batch
};

nftables_backend::nftables_backend(const options& o)
    : chosen(o), nft(std::make_unique<context>()), prefixes(std::make_unique<model>()) {}

nftables_backend::~nftables_backend() = default;

outcome nftables_backend::commit(const json& commands) {
  const std::optional<std::uint32_t> before = nft->generation();
  outcome done = nft->run(commands);
  const std::optional<std::uint32_t> after = nft->generation();
  // Another program's transaction since the daemon's last, or beside this one: the next check
  // lists the table.
  if (!before || !after || !same_or_own(generation, before) || *after != *before + (done.ok ? 1u : 0u)) doubt = true;
  generation = after;
  return done;
}

// The single addresses' creates and deletes as one transaction through netlink, with no
// listing: libnftables would first read every interval set of the ruleset (a blocklist of
// 100,000 intervals: a third of a second a ban).
outcome nftables_backend::commit_direct(const std::vector<netlink::edit>& edits) {
  const std::optional<std::uint32_t> before = nft->generation();
  const status done = nft->direct.commit(table_name, edits);
  const std::optional<std::uint32_t> after = nft->generation();
  if (!before || !after || !same_or_own(generation, before) || *after != *before + (done ? 1u : 0u)) doubt = true;
  generation = after;
  if (!done) return {false, "nftables: " + done.cause()};
  return {};
}

outcome nftables_backend::start(const std::vector<change>& in_force) {
  const netlink::quiet unheard(in_force.size());  // every ban in one transaction
  // From here on, a transaction not the daemon's is a change to look at.
  generation = nft->generation();
  doubt = !generation;
  bool present = false;
  shape found;
  if (outcome listed = nft->find_table(present, chains_of(chosen), found); !listed.ok) return listed;

  json prepare = json::array();
  json prepare_prefixes = json::array();  // the same, the single addresses' sets left to netlink
  if (present) {
    found.append_completion(prepare);
    found.append_completion(prepare_prefixes);
    append_flush(prepare);
    append_flush(prepare_prefixes, false);
  } else {
    append_creation(prepare, chains_of(chosen));
    append_creation(prepare_prefixes, chains_of(chosen));
  }
  // One add per set for the lot: nft takes 10,000 elements in one command in a tenth of a
  // second, and as many commands of one element each in minutes.
  const std::time_t now = std::time(nullptr);
  *prefixes = model{};
  std::map<std::string_view, json> by_set;
  std::vector<change> bans;
  bool all_parsed = true;
  for (const change& c : in_force) {
    if (c.what != change::verb::ban) continue;
    bans.push_back(c);
    std::optional<element> e = parse_element(c.address);
    all_parsed = all_parsed && e.has_value();
    if (!e) continue;
    const std::int64_t seconds = std::max<std::int64_t>(c.seconds_left, 1);
    if (e->prefix) {
      prefixes->want(*e, now + seconds);
    } else {
      by_set[e->set()].push_back(timed(e->value, seconds));
    }
  }
  std::map<std::string, model::entry> effective = prefixes->effective(now);
  for (const auto& [key, x] : effective) by_set[x.e.set()].push_back(timed(x.e.value, x.expires - now));
  // The prefixes through libnftables with the table's shape; the single addresses, the many,
  // through netlink (flushed and filled in one transaction), so that a blocklist's interval sets
  // beside them cost a restart nothing unless prefixes are banned.
  json all = prepare_prefixes;
  std::vector<netlink::edit> hosts;
  for (const char* set : {"host4", "host6"}) {
    hosts.push_back({set, true, false, {}});  // no elements: the set flushed
    netlink::edit adds{set, false, false, {}};
    for (const change& c : bans) {
      std::optional<element> e = parse_element(c.address);
      if (!e || e->prefix || e->set() != std::string_view(set)) continue;
      netlink::element x;
      x.key_length = e->v4 ? 4 : 16;
      std::copy_n(e->net.first.bytes.begin(), x.key_length, x.key.begin());
      x.timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(c.seconds_left, 1)) * 1000;
      adds.elements.push_back(x);
    }
    if (!adds.elements.empty()) hosts.push_back(std::move(adds));
  }
  for (auto& [set, elements] : by_set) {
    if (set_named(set) == nullptr || !set_named(set)->interval) continue;
    all.push_back(elements_command("add", std::string(set).c_str(), std::move(elements)));
  }
  // What an incomplete table lacked is worth a line of the daemon's log.
  const std::string completed = present && !found.complete()
                                    ? "table inet thornwall lacked parts (" + found.lacks() + ")" +
                                          (found.puts_back().empty() ? "" : "; put back " + found.puts_back()) +
                                          (found.took_out().empty() ? "" : "; " + found.took_out())
                                    : std::string();
  if (all_parsed && commit(all).ok && commit_direct(hosts).ok) {
    prefixes->placed = std::move(effective);
    return {true, completed};
  }

  // One element the kernel refuses would keep every ban out: the table is readied on its own,
  // then the bans land as a batch does, each failing alone. The daemon still runs.
  if (outcome ready = commit(prepare); !ready.ok) return ready;
  *prefixes = model{};
  std::vector<outcome> landed = apply(bans);
  std::string missing;
  for (std::size_t i = 0; i < bans.size(); ++i) {
    if (!landed[i].ok) missing += (missing.empty() ? "" : ", ") + bans[i].address + " (" + landed[i].cause + ")";
  }
  if (missing.empty()) return {true, completed};
  return {true, (completed.empty() ? "" : completed + "; ") + "bans not in the sets: " + missing};
}

std::vector<outcome> nftables_backend::apply(const std::vector<change>& batch) {
  const std::time_t now = std::time(nullptr);
  prefixes->lapse(now);
  std::vector<outcome> outcomes(batch.size());
  std::vector<net_change> net;
  std::vector<std::size_t> of_prefixes;  // batch indices of the prefixes' changes
  std::map<std::string, std::size_t> where;  // key -> index in net
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::optional<element> e = parse_element(batch[i].address);
    if (!e) {
      outcomes[i] = {false, "not an address or prefix: \"" + batch[i].address + "\""};
      continue;
    }
    const std::int64_t seconds = std::max<std::int64_t>(batch[i].seconds_left, 1);  // a ban about over lands for its last second
    if (e->prefix) {
      if (batch[i].what == change::verb::ban) {
        prefixes->want(*e, now + seconds);
      } else {
        prefixes->drop(key_of(*e));
      }
      of_prefixes.push_back(i);
      continue;
    }
    std::string key = key_of(*e);
    auto [at, fresh] = where.emplace(key, net.size());
    if (fresh) net.push_back({std::move(*e), std::move(key), true, 0, {}});
    net_change& n = net[at->second];
    n.ban = batch[i].what == change::verb::ban;
    n.seconds = seconds;
    n.indices.push_back(i);
  }
  settle(net, 0, net.size(), outcomes);
  if (!of_prefixes.empty()) {
    const outcome landed = land_prefixes(now);
    for (std::size_t i : of_prefixes) outcomes[i] = landed;
  }
  return outcomes;
}

// The interval sets brought to what the bans in force make of them, in one transaction: a wider
// prefix goes in with the narrower ones it covers going out, a lifted one goes out with those it
// covered coming back, each for the time it has left.
outcome nftables_backend::land_prefixes(std::time_t now) {
  // Both in key order: one walk finds what changes, and no copy is made of the bans that stay
  // (a batch beside 50,000 prefixes in force would otherwise copy them all).
  const auto shown = prefixes->shown(now);
  std::vector<net_change> ops;
  auto placed = prefixes->placed.begin();
  for (std::size_t i = 0; i < shown.size() || placed != prefixes->placed.end();) {
    const bool from_shown = i < shown.size() && (placed == prefixes->placed.end() || shown[i]->first <= placed->first);
    const bool from_placed = placed != prefixes->placed.end() && (i == shown.size() || placed->first <= shown[i]->first);
    if (from_shown && from_placed) {  // in both: a new time is a ban again
      if (placed->second.expires != shown[i]->second.expires) {
        ops.push_back({shown[i]->second.e, shown[i]->first, true, std::max<std::int64_t>(shown[i]->second.expires - now, 1), {}});
      }
      ++i;
      ++placed;
    } else if (from_shown) {
      ops.push_back({shown[i]->second.e, shown[i]->first, true, std::max<std::int64_t>(shown[i]->second.expires - now, 1), {}});
      ++i;
    } else {
      ops.push_back({placed->second.e, placed->first, false, 0, {}});
      ++placed;
    }
  }
  outcome landed = ops.empty() ? outcome{} : land(ops, 0, ops.size());
  if (!landed.ok) {
    landed.retry = true;
    return landed;
  }
  for (const net_change& op : ops) {
    if (op.ban) {
      prefixes->placed[op.key] = prefixes->wanted.at(op.key);
    } else {
      prefixes->placed.erase(op.key);
    }
  }
  return landed;
}

// Lands net[begin, end) as one transaction. When the kernel refuses it (the table removed under
// the daemon, an element that timed out between the listing and the delete), each half is tried
// again on its own, listed afresh: the rest of the batch still lands, and each change that
// cannot gets the kernel's cause, in a number of transactions that grows with the failures only.
void nftables_backend::settle(const std::vector<net_change>& net, std::size_t begin, std::size_t end,
                              std::vector<outcome>& outcomes) {
  if (begin == end) return;
  outcome landed = land(net, begin, end);
  if (landed.ok || end - begin == 1) {
    landed.retry = !landed.ok;
    for (std::size_t n = begin; n < end; ++n) {
      for (std::size_t i : net[n].indices) outcomes[i] = landed;
    }
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  settle(net, begin, middle, outcomes);
  settle(net, middle, end, outcomes);
}

// nft 1.0.6 has no "destroy element" and its "add" leaves an element present as it was, timeout
// and all. So the sets are listed first: a lift deletes only an element the kernel still holds
// (one that timed out or that an admin removed is already lifted), and a ban of an element held
// deletes and adds it again, with its new timeout.
//
// Listing costs in proportion to the sets (about 0.1 s of CPU at 10,000 elements), so a batch is
// first tried without it: its lifts as deletes and its bans as creates, which the kernel refuses
// whole when any lifted element is gone or any banned one is held already. Most batches are new
// bans and land so at once; a refused one is landed again after the listing.
outcome nftables_backend::land(const std::vector<net_change>& net, std::size_t begin, std::size_t end) {
  if (land_unlisted(net, begin, end)) return {};
  return land_listed(net, begin, end);
}

bool nftables_backend::land_unlisted(const std::vector<net_change>& net, std::size_t begin,
                                     std::size_t end) {
  bool only_hosts = true;
  for (std::size_t n = begin; n < end && only_hosts; ++n) only_hosts = !net[n].e.prefix;
  if (only_hosts) {
    std::vector<netlink::edit> edits;
    for (const char* set : {"host4", "host6"}) {
      netlink::edit deletes{set, true, false, {}}, creates{set, false, true, {}};
      for (std::size_t n = begin; n < end; ++n) {
        const net_change& c = net[n];
        if (c.e.set() != std::string_view(set)) continue;
        netlink::element x;
        x.key_length = c.e.v4 ? 4 : 16;
        std::copy_n(c.e.net.first.bytes.begin(), x.key_length, x.key.begin());
        x.timeout_ms = static_cast<std::uint64_t>(c.seconds) * 1000;
        (c.ban ? creates : deletes).elements.push_back(x);
      }
      if (!deletes.elements.empty()) edits.push_back(std::move(deletes));
      if (!creates.elements.empty()) edits.push_back(std::move(creates));
    }
    return edits.empty() || commit_direct(edits).ok;
  }
  json commands = json::array();
  for (const set_kind& k : all_sets) {
    const char* set = k.name;
    json creates = json::array();
    json deletes = json::array();
    for (std::size_t n = begin; n < end; ++n) {
      const net_change& c = net[n];
      if (c.e.set() != std::string_view(set)) continue;
      if (c.ban) {
        creates.push_back(timed(c.e.value, c.seconds));
      } else {
        deletes.push_back(c.e.value);
      }
    }
    if (k.interval && deletes.size() > rewrite_above) return false;  // the rewrite is far quicker
    if (!deletes.empty()) commands.push_back(elements_command("delete", set, std::move(deletes)));
    if (!creates.empty()) commands.push_back(elements_command("create", set, std::move(creates)));
  }
  return commands.empty() || commit(commands).ok;
}

outcome nftables_backend::land_listed(const std::vector<net_change>& net, std::size_t begin,
                                      std::size_t end) {
  json commands = json::array();
  for (const set_kind& k : all_sets) {
    const char* set = k.name;
    bool touched = false;
    for (std::size_t n = begin; n < end && !touched; ++n) touched = net[n].e.set() == std::string_view(set);
    if (!touched) continue;

    std::string output;
    json list = json::array({json::object(
        {{"list", json::object({{"set", json::object({{"family", family}, {"table", table_name}, {"name", set}})}})}})});
    if (outcome listed = nft->run(list, &output); !listed.ok) {
      return {false, "cannot list set inet thornwall " + std::string(set) + ": " + listed.cause};
    }
    std::map<std::string, held> present;
    std::vector<held> unkeyed;  // elements of another form (a range an admin added): kept as they are
    json document = json::parse(output, nullptr, false);
    if (!document.is_discarded() && document.contains("nftables")) {
      for (const json& item : document["nftables"]) {
        if (item.contains("set")) read_held(item["set"], present, &unkeyed);
      }
    }

    json adds = json::array();
    json deletes = json::array();
    std::set<std::string> deleted;
    for (std::size_t n = begin; n < end; ++n) {
      const net_change& c = net[n];
      if (c.e.set() != std::string_view(set)) continue;
      auto held_now = present.find(c.key);
      if (c.ban) {
        if (held_now != present.end()) {
          deletes.push_back(c.e.value);
          deleted.insert(c.key);
        }
        adds.push_back(timed(c.e.value, c.seconds));
      } else if (held_now != present.end() && held_now->second.expires != std::int64_t{0}) {
        // Under a second left: the kernel is taking it out; a delete now might race it.
        deletes.push_back(c.e.value);
        deleted.insert(c.key);
      }
    }
    if (k.interval && deletes.size() > rewrite_above) {
      commands.push_back(json::object(
          {{"flush", json::object({{"set", json::object({{"family", family}, {"table", table_name}, {"name", set}})}})}}));
      auto keep = [&](const held& h) {
        adds.push_back(h.expires ? timed(h.value, *h.expires + 1) : h.value);
      };
      for (const auto& [key, h] : present) {
        if (deleted.count(key) == 0) keep(h);
      }
      for (const held& h : unkeyed) keep(h);
    } else if (!deletes.empty()) {
      commands.push_back(elements_command("delete", set, std::move(deletes)));
    }
    if (!adds.empty()) commands.push_back(elements_command("add", set, std::move(adds)));
  }
  if (commands.empty()) return {};
  return commit(commands);
}

std::vector<backend::dropped_count> nftables_backend::dropped() {
  const auto counters = nft->direct.counters(table_name);
  if (!counters) return {};  // the table is gone: check() puts it back
  std::vector<dropped_count> out;
  for (const auto& c : *counters) {
    if (c.name.rfind("drop_", 0) != 0 || !set_named(c.name.substr(5))) continue;
    out.push_back({c.name.substr(5), c.packets, c.bytes});
  }
  return out;
}

check_report nftables_backend::check(const in_force_now& in_force) {
  const std::time_t now = std::time(nullptr);
  const bool lapsed = prefixes->lapse(now);
  const std::optional<std::uint32_t> seen = nft->generation();
  if (!doubt && seen && same_or_own(generation, seen)) {
    generation = seen;
    put_off = std::chrono::steady_clock::time_point::max();
    // Nothing committed since the daemon's last change; a wider ban that ran out gives back
    // what it covered.
    if (lapsed && !land_prefixes(now).ok) doubt = true;
    return {};
  }
  // A listing of a big table costs most of a second (100,000 bans: 0.8 s). So while other
  // programs commit one transaction after another (a container manager, a proxy's rules), the
  // next listing waits three times as long as the last took, a quarter of a core at most; and a
  // restore that failed is tried again with backoff while nobody changes anything.
  const auto began = std::chrono::steady_clock::now();
  if (seen != generation ? began < listed_until : began < quiet_until) {
    put_off = seen != generation ? listed_until : quiet_until;
    return {};
  }
  put_off = std::chrono::steady_clock::time_point::max();
  generation = seen;
  doubt = false;
  check_report report = restore(in_force(), now);
  const auto ended = std::chrono::steady_clock::now();
  listed_until = ended + 3 * (ended - began);
  quiet_until = listed_until;
  if (report.changed && !report.restored.ok) {
    backoff = std::min<std::chrono::seconds>(std::max<std::chrono::seconds>(backoff * 2, std::chrono::seconds(1)),
                                             std::chrono::seconds(60));
    quiet_until = std::max(quiet_until, ended + backoff);
  } else {
    backoff = std::chrono::seconds(0);
  }
  return report;
}

std::unique_ptr<watch> nftables_backend::watch_changes() {
  auto subscribed = std::make_unique<netlink::events>();
  if (!subscribed->failed().empty()) return nullptr;
  return subscribed;
}

std::chrono::steady_clock::time_point nftables_backend::check_due() const {
  using steady = std::chrono::steady_clock;
  steady::time_point due = put_off;
  // A failed restore, or a transaction beside the daemon's: looked at once its backoff is out.
  if (doubt) due = std::min(due, std::max(listed_until, quiet_until));
  // Only a wider prefix that holds narrower ones back needs the daemon when it lapses; any other
  // the kernel times out alone.
  if (prefixes->placed.size() < prefixes->wanted.size()) {
    std::time_t first = 0;
    for (const auto& [key, x] : prefixes->placed) first = first == 0 ? x.expires : std::min(first, x.expires);
    if (first != 0) {
      // check() reads time(), a clock a tick behind the precise one: asked a little after.
      const auto left = std::chrono::system_clock::from_time_t(first) - std::chrono::system_clock::now() +
                        std::chrono::milliseconds(50);
      due = std::min(due, steady::now() + std::chrono::duration_cast<steady::duration>(left));
    }
  }
  return due;
}

// Lists the table whole and puts back what it lacks of its shape and of in_force, in one
// transaction; an element of the daemon's that a wider prefix now covers goes out with it.
check_report nftables_backend::restore(const std::vector<change>& in_force, std::time_t now) {
  const netlink::quiet unheard(in_force.size());
  check_report report;
  // What the kernel should hold: each ban by its key, with the daemon's name for it.
  struct want {
    element e;
    std::int64_t seconds;
    std::string name;
  };
  model fresh;
  std::map<std::string, want> wanted;  // the single addresses, and the prefixes that show
  std::map<std::string, std::string> names;  // every prefix's key to the daemon's name for it
  for (const change& c : in_force) {
    if (c.what != change::verb::ban) continue;
    std::optional<element> e = parse_element(c.address);
    if (!e) continue;
    const std::int64_t seconds = std::max<std::int64_t>(c.seconds_left, 1);
    if (e->prefix) {
      fresh.want(*e, now + seconds);
      names[key_of(*e)] = c.address;
    } else {
      wanted[key_of(*e)] = {*e, seconds, c.address};
    }
  }
  std::map<std::string, model::entry> effective = fresh.effective(now);
  for (const auto& [key, x] : effective) wanted[key] = {x.e, x.expires - now, names[key]};

  std::vector<std::pair<std::string, json>> objects;
  bool present = false;
  std::map<std::string, held> held_now;
  auto not_held = [&] {
    for (const auto& [key, w] : wanted) {
      if (held_now.count(key) == 0) report.not_held.push_back(w.name);
    }
  };
  if (outcome listed = nft->list_ours(objects, present, /*terse=*/false); !listed.ok) {
    doubt = true;
    report.changed = true;
    report.found = listed.cause;
    report.restored = {false, listed.cause};
    not_held();
    return report;
  }
  for (const auto& [kind, object] : objects) {
    if (kind == "set") read_held(object, held_now, nullptr);
  }

  json commands = json::array();
  std::string found, puts_back, took_out;
  if (!present) {
    append_creation(commands, chains_of(chosen));
    found = "table inet thornwall was gone";
    puts_back = "the table, its sets, chains and rules";
  } else {
    shape lacks;
    if (outcome ours = check_shape(objects, chains_of(chosen), &lacks); !ours.ok) {
      // Someone else's now, or made over: not the daemon's to change.
      report.changed = true;
      report.found = ours.cause;
      report.restored = {false, "bans wait until the table is removed or back in thornwalld's shape"};
      not_held();
      return report;
    }
    found = lacks.lacks();
    puts_back = lacks.puts_back();
    took_out = lacks.took_out();
    lacks.append_completion(commands);
  }

  // Per set: the daemon's elements out where a wider prefix takes their place, then what is missing.
  std::size_t missing = 0;
  std::set<std::string> deleted;
  for (const set_kind& k : all_sets) {
    json deletes = json::array(), adds = json::array();
    if (k.interval) {
      for (const auto& [key, h] : held_now) {
        if (key.compare(0, std::strlen(k.name) + 1, std::string(k.name) + " ") != 0) continue;
        if (fresh.wanted.count(key) != 0 && effective.count(key) == 0) {
          deletes.push_back(h.value);
          deleted.insert(key);
        }
      }
    }
    for (const auto& [key, w] : wanted) {
      if (w.e.set() != std::string_view(k.name) || held_now.count(key) != 0) continue;
      adds.push_back(timed(w.e.value, w.seconds));
      ++missing;
    }
    if (!deletes.empty()) commands.push_back(elements_command("delete", k.name, std::move(deletes)));
    if (!adds.empty()) commands.push_back(elements_command("add", k.name, std::move(adds)));
  }
  // The model after it: the prefixes in force now, and of what the sets hold, what shows of them
  // and what the daemon put there before, which a lift still queued is to take out.
  auto adopt = [&] {
    for (auto& [key, x] : prefixes->placed) {
      if (effective.count(key) == 0 && held_now.count(key) != 0 && deleted.count(key) == 0) effective.emplace(key, x);
    }
    *prefixes = std::move(fresh);
    prefixes->placed = std::move(effective);
  };
  if (commands.empty()) {  // as the daemon left it: another program's change, elsewhere
    adopt();
    return report;
  }
  const std::string bans_words = std::to_string(missing) + (missing == 1 ? " ban" : " bans");
  if (present && missing != 0) {
    found += (found.empty() ? "" : "; ") + bans_words + (missing == 1 ? " was" : " were") + " not in the sets";
  }
  report.changed = true;
  report.found = found;
  report.restored = commit(commands);
  if (!report.restored.ok) {
    doubt = true;  // tried again at the next check
    not_held();
    return report;
  }
  adopt();
  report.restored.cause = !took_out.empty() && puts_back.empty() && missing == 0
                              ? took_out
                              : "put back " + (puts_back.empty()  ? bans_words
                                               : missing == 0     ? puts_back
                                                                  : puts_back + " and " + bans_words) +
                                    (took_out.empty() ? "" : "; " + took_out);
  return report;
}

outcome nftables_access() {
  if (!has_net_admin()) {
    return {false,
            "this process lacks CAP_NET_ADMIN, which firewall = \"nftables\" needs (run it from "
            "thornwalld-nftables.service, which grants it, or as root)"};
  }
  nftables_backend::context nft;
  bool present = false;
  shape found;
  return nft.find_table(present, chains_of(options{}), found);
}

bool nftables_chain_exists(const std::string& family, const std::string& table, const std::string& chain) {
  if (!has_net_admin()) return false;
  nftables_backend::context nft;
  const json list = json::array({json::object(
      {{"list", json::object({{"chain", json::object({{"family", family}, {"table", table}, {"name", chain}})}})}})});
  std::string output;
  return nft.run(list, &output, /*terse=*/true).ok;
}

}  // namespace quorvan::sinks
