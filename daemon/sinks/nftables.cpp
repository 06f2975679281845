#include "sinks/nftables.hpp"

#include <linux/capability.h>
#include <nftables/libnftables.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "address/address.hpp"

namespace quorvan::sinks {

using json = nlohmann::json;

namespace {

constexpr const char* family = "inet";
constexpr const char* table_name = "thornwall";
constexpr const char* chain_name = "input";

// One set element: its set and its value as nftables' JSON writes it, a plain address or
// {"prefix": {"addr", "len"}}.
struct element {
  bool v4 = true;
  json value;
  const char* set() const { return v4 ? "ban4" : "ban6"; }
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
  std::string canonical = address::to_text(*ip);
  if (length < 0) {
    e.value = canonical;
  } else {
    e.value = json::object({{"prefix", json::object({{"addr", canonical}, {"len", length}})}});
  }
  return e;
}

json element_command(const char* verb, const element& e, std::optional<std::int64_t> timeout) {
  json item = e.value;
  if (timeout) item = json::object({{"elem", json::object({{"val", e.value}, {"timeout", *timeout}})}});
  return json::object({{verb, json::object({{"element", json::object({{"family", family},
                                                                       {"table", table_name},
                                                                       {"name", e.set()},
                                                                       {"elem", json::array({item})}})}})}});
}

// nft 1.0.6 has no "destroy element", and "add" of an element already present changes nothing
// (not even its timeout). Adding the element with a short timeout first makes it present
// whatever the kernel held, so the delete after it cannot fail: a lift of an element that timed
// out or that an admin removed is ok, and a ban of one present gets its new timeout. All within
// the one transaction, so the kernel never sees the short-lived element.
void append_change(json& commands, const change& c, const element& e) {
  commands.push_back(element_command("add", e, 1));
  commands.push_back(element_command("delete", e, std::nullopt));
  // A ban whose time is (nearly) up still lands, for the second it has left.
  if (c.what == change::verb::ban) {
    commands.push_back(element_command("add", e, std::max<std::int64_t>(c.seconds_left, 1)));
  }
}

json ban_rule_expr(const char* protocol, const char* set) {
  return json::array(
      {json::object({{"match", json::object({{"op", "=="},
                                             {"left", json::object({{"payload", json::object({{"protocol", protocol},
                                                                                              {"field", "saddr"}})}})},
                                             {"right", std::string("@") + set}})}}),
       json::object({{"drop", nullptr}})});
}

json table_ref() { return json::object({{"family", family}, {"name", table_name}}); }

json set_object(const char* name, const char* type) {
  return json::object({{"family", family}, {"table", table_name}, {"name", name}, {"type", type},
                       {"flags", json::array({"interval", "timeout"})}});
}

json chain_object() {
  return json::object({{"family", family}, {"table", table_name}, {"name", chain_name}, {"type", "filter"},
                       {"hook", "input"}, {"prio", -1}, {"policy", "accept"}});
}

json rule_object(const char* protocol, const char* set) {
  return json::object(
      {{"family", family}, {"table", table_name}, {"chain", chain_name}, {"expr", ban_rule_expr(protocol, set)}});
}

void append_creation(json& commands) {
  commands.push_back(json::object({{"add", json::object({{"table", table_ref()}})}}));
  commands.push_back(json::object({{"add", json::object({{"set", set_object("ban4", "ipv4_addr")}})}}));
  commands.push_back(json::object({{"add", json::object({{"set", set_object("ban6", "ipv6_addr")}})}}));
  commands.push_back(json::object({{"add", json::object({{"chain", chain_object()}})}}));
  commands.push_back(json::object({{"add", json::object({{"rule", rule_object("ip", "ban4")}})}}));
  commands.push_back(json::object({{"add", json::object({{"rule", rule_object("ip6", "ban6")}})}}));
}

void append_flush(json& commands) {
  for (const char* set : {"ban4", "ban6"}) {
    commands.push_back(json::object(
        {{"flush", json::object({{"set", json::object({{"family", family}, {"table", table_name}, {"name", set}})}})}}));
  }
}

bool keys_within(const json& object, std::initializer_list<const char*> allowed) {
  for (const auto& [key, value] : object.items()) {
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

// The shape check of an existing table, over a terse listing of the ruleset (sets without their
// elements). Sets beyond ban4 and ban6, other chains, rules or objects, a changed hook, priority,
// policy, type or flag: all refused, since a rule of someone else's could undo the bans.
outcome check_shape(const std::vector<std::pair<std::string, json>>& objects) {
  std::set<std::string> sets_seen;
  bool chain_seen = false;
  std::vector<json> rules;
  for (const auto& [kind, object] : objects) {
    if (kind == "table") {
      if (!keys_within(object, {"family", "name", "handle"})) return {false, cause_of_shape("the table has flags: " + object.dump())};
    } else if (kind == "set") {
      const std::string name = object.value("name", "");
      const char* type = name == "ban4" ? "ipv4_addr" : name == "ban6" ? "ipv6_addr" : nullptr;
      std::set<std::string> flags;
      if (object.contains("flags") && object["flags"].is_array()) {
        for (const auto& f : object["flags"]) flags.insert(f.is_string() ? f.get<std::string>() : f.dump());
      }
      if (type == nullptr || object.value("type", json()).dump() != json(type).dump() ||
          flags != std::set<std::string>{"interval", "timeout"} ||
          !keys_within(object, {"family", "name", "table", "type", "handle", "flags"})) {
        return {false, cause_of_shape("set " + object.dump())};
      }
      sets_seen.insert(name);
    } else if (kind == "chain") {
      json expected = chain_object();
      json found = object;
      found.erase("handle");
      if (found != expected) return {false, cause_of_shape("chain " + object.dump())};
      chain_seen = true;
    } else if (kind == "rule") {
      if (!keys_within(object, {"family", "table", "chain", "handle", "expr"})) {
        return {false, cause_of_shape("rule " + object.dump())};
      }
      rules.push_back(object.value("expr", json()));
    } else {
      return {false, cause_of_shape("a " + kind + " " + object.dump())};
    }
  }
  if (sets_seen.size() != 2) return {false, cause_of_shape("sets ban4 and ban6 are not both there")};
  if (!chain_seen) return {false, cause_of_shape("no chain input")};
  if (rules != std::vector<json>{ban_rule_expr("ip", "ban4"), ban_rule_expr("ip6", "ban6")}) {
    return {false, cause_of_shape("chain input's rules are not exactly \"ip saddr @ban4 drop; ip6 saddr @ban6 drop\"")};
  }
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

}  // namespace

// One libnftables context, its output and errors kept in buffers; JSON in and out (libnftables
// 1.0.6 reads a command buffer as JSON when its output is JSON).
struct nftables_backend::context {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);

  context() {
    if (ctx == nullptr) return;
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
  }
  ~context() {
    if (ctx != nullptr) nft_ctx_free(ctx);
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
    return {false, "nftables: " + (cause.empty() ? std::string("command failed") : cause)};
  }

  // The objects of inet thornwall in a terse listing, and whether the table is there at all.
  outcome list_ours(std::vector<std::pair<std::string, json>>& objects, bool& present) {
    std::string output;
    outcome listed = run(json::array({json::object({{"list", json::object({{"ruleset", nullptr}})}})}), &output, true);
    if (!listed.ok) return {false, "cannot list the nftables ruleset: " + listed.cause};
    json document = json::parse(output, nullptr, false);
    if (document.is_discarded() || !document.contains("nftables") || !document["nftables"].is_array()) {
      return {false, "libnftables listed the ruleset in a form thornwalld does not read"};
    }
    present = false;
    objects.clear();
    for (const json& item : document["nftables"]) {
      if (!item.is_object() || item.size() != 1) continue;
      const std::string kind = item.begin().key();
      const json& object = item.begin().value();
      if (kind == "metainfo" || !object.is_object()) continue;
      if (object.value("family", "") != family) continue;
      if (kind == "table" ? object.value("name", "") != table_name : object.value("table", "") != table_name) continue;
      if (kind == "table") present = true;
      objects.emplace_back(kind, object);
    }
    return {};
  }

  // Ready for changes: the table listed and, when there, of the right shape.
  outcome find_table(bool& present) {
    std::vector<std::pair<std::string, json>> objects;
    if (outcome listed = list_ours(objects, present); !listed.ok) return listed;
    if (!present) return {};
    return check_shape(objects);
  }
};

nftables_backend::nftables_backend() : nft(std::make_unique<context>()) {}

nftables_backend::~nftables_backend() = default;

outcome nftables_backend::start(const std::vector<change>& in_force) {
  bool present = false;
  if (outcome found = nft->find_table(present); !found.ok) return found;

  json prepare = json::array();
  if (present) {
    append_flush(prepare);
  } else {
    append_creation(prepare);
  }
  json fill = json::array();
  std::vector<std::pair<std::string, json>> each;  // address, its commands
  std::string skipped;
  for (const change& c : in_force) {
    if (c.what != change::verb::ban) continue;
    std::optional<element> e = parse_element(c.address);
    if (!e) {
      skipped += (skipped.empty() ? "" : ", ") + c.address + " (not an address)";
      continue;
    }
    json commands = json::array({element_command("add", *e, std::max<std::int64_t>(c.seconds_left, 1))});
    fill.push_back(commands[0]);
    each.emplace_back(c.address, std::move(commands));
  }
  json all = prepare;
  for (const json& command : fill) all.push_back(command);
  if (nft->run(all).ok && skipped.empty()) return {};

  // One element the kernel refuses (a prefix that overlaps another) would keep every ban out;
  // the table is readied on its own, then each ban lands or fails alone. The daemon still runs.
  if (outcome ready = nft->run(prepare); !ready.ok) return ready;
  for (const auto& [address, commands] : each) {
    if (outcome landed = nft->run(commands); !landed.ok) {
      skipped += (skipped.empty() ? "" : ", ") + address + " (" + landed.cause + ")";
    }
  }
  if (skipped.empty()) return {};
  return {true, "bans not in the sets: " + skipped};
}

std::vector<outcome> nftables_backend::apply(const std::vector<change>& batch) {
  std::vector<outcome> outcomes(batch.size());
  std::vector<std::pair<std::size_t, json>> sent;  // index in batch, its commands
  json all = json::array();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::optional<element> e = parse_element(batch[i].address);
    if (!e) {
      outcomes[i] = {false, "not an address or prefix: \"" + batch[i].address + "\""};
      continue;
    }
    json commands = json::array();
    append_change(commands, batch[i], *e);
    for (const json& command : commands) all.push_back(command);
    sent.emplace_back(i, std::move(commands));
  }
  if (sent.empty() || nft->run(all).ok) return outcomes;

  // The transaction failed as a whole (a ban overlapping an element of another length, the
  // table removed under the daemon): each change again on its own, so the others still land and
  // each failure carries its own cause.
  for (const auto& [i, commands] : sent) outcomes[i] = nft->run(commands);
  return outcomes;
}

outcome nftables_access() {
  if (!has_net_admin()) {
    return {false,
            "this process lacks CAP_NET_ADMIN, which firewall = \"nftables\" needs (run it from "
            "thornwalld-nftables.service, which grants it, or as root)"};
  }
  nftables_backend::context nft;
  bool present = false;
  return nft.find_table(present);
}

}  // namespace quorvan::sinks
