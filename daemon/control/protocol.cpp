/*
 * Turns control requests and replies into single lines of JSON and back. On the way out, to_doc
 * builds a JSON document and to_line dumps it with a closing newline. On the way in, parse_object
 * checks that the line is a JSON object, read_request or read_reply checks the fields, and
 * request_from or reply_from wraps the outcome in a result. Nothing is kept between calls. The two
 * directions are tied together only by the key strings, so a key renamed in one must be renamed in
 * the other.
 */
#include "control/protocol.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvan::control {

namespace {

using nlohmann::json;

// The one table behind both name_of and command_named. A command needs a row here, and the array
// size raised to match, or it is sent as "?" and cannot be recognised on arrival.
constexpr std::array<std::pair<command, std::string_view>, 7> command_names{{
    {command::status, "status"},
    {command::list, "list"},
    {command::ban, "ban"},
    {command::unban, "unban"},
    {command::forget, "forget"},
    {command::release, "release"},
    {command::metrics, "metrics"},
}};

// Parses without exceptions: a peer's bytes are never a reason to unwind the control thread.
std::optional<json> parse_object(std::string_view line, std::string& error) {
  // Only one newline is taken off, and a line without one is accepted as well.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // The last argument turns exceptions off; bad input then gives a discarded value, which is
  // tested next.
  json doc = json::parse(line.begin(), line.end(), nullptr, false);
  if (doc.is_discarded()) {
    error = "malformed request: not JSON";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    error = "malformed request: not a JSON object";
    return std::nullopt;
  }
  return doc;
}

// Reads the optional key into out when present with the right type; false when present with
// another type.
bool read(const json& doc, const char* key, std::string& out) {
  // A missing key counts as success and leaves out as it was, so callers get their defaults and
  // must test for themselves where a key is required. A JSON null is present with another type, so
  // it fails.
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read(const json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Takes whatever is neither std::string nor bool, as the plain overloads win on an exact match. A
// number written with a fraction or exponent, such as 5.0, is not an integer to the parser and is
// refused.
template <typename Integer>
bool read(const json& doc, const char* key, Integer& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<Integer>();
  return true;
}

// Times are widened to 64 bits so that the JSON does not depend on the width of time_t; from_doc
// reads them back the same way.
json to_doc(const ban_row& b) {
  return {{"address", b.address},
          {"banned_at", static_cast<std::int64_t>(b.banned_at)},
          {"lifts_at", static_cast<std::int64_t>(b.lifts_at)},
          {"would_be", b.would_be},
          {"pending", b.pending},
          {"in_firewall", b.in_firewall},
          {"offence", b.offence},
          {"origin", b.origin}};
}

// The lists are built first as arrays, so an empty one is sent as [] rather than left out.
// from_doc below must know each key written here.
json to_doc(const status_info& s) {
  json blocklists = json::array();
  for (const auto& b : s.blocklists) {
    blocklists.push_back({{"name", b.name},
                          {"source", b.source},
                          {"entries", b.entries},
                          {"refreshed", static_cast<std::int64_t>(b.refreshed)},
                          {"validator", b.validator},
                          {"error", b.error}});
  }
  json sources = json::array();
  for (const auto& src : s.sources) {
    sources.push_back({{"name", src.name}, {"lines", src.lines}, {"problem", src.problem}});
  }
  json whitelist = json::array();
  for (const auto& w : s.whitelist) {
    json row = {{"kind", w.kind}, {"source", w.source}, {"problem", w.problem}};
    // The keys of a row depend on its kind: files carry entry and bad-line counts, the others
    // their addresses and next lookup. The reading side goes by which keys are present, not by the
    // kind.
    if (w.kind == "file") {
      row["entries"] = w.entries;
      row["bad_lines"] = w.bad_lines;
    } else {
      row["addresses"] = w.addresses;
      row["next_lookup"] = static_cast<std::int64_t>(w.next_lookup);
    }
    whitelist.push_back(std::move(row));
  }
  return {{"version", s.version},
          {"started", static_cast<std::int64_t>(s.started)},
          {"whitelist", std::move(whitelist)},
          {"dry_run", s.dry_run},
          {"lines", s.lines},
          {"failures_tracked", s.failures_tracked},
          {"bans", s.bans},
          {"firewall", s.firewall},
          {"queued", s.queued},
          {"last_batch", s.last_batch},
          {"last_batch_ms", s.last_batch_ms},
          {"firewall_retrying", s.firewall_retrying},
          {"firewall_restored_at", static_cast<std::int64_t>(s.firewall_restored_at)},
          {"firewall_restored", s.firewall_restored},
          {"firewall_problem", s.firewall_problem},
          {"share", s.share},
          {"share_connected", s.share_connected},
          {"share_connected_since", static_cast<std::int64_t>(s.share_connected_since)},
          {"share_master", s.share_master},
          {"share_published", s.share_published},
          {"share_received", s.share_received},
          {"share_applied", s.share_applied},
          {"share_skipped", s.share_skipped},
          {"share_held", s.share_held},
          {"share_refused", s.share_refused},
          {"share_spooled", s.share_spooled},
          {"share_dropped", s.share_dropped},
          {"share_behind_ms", s.share_behind_ms},
          {"share_held_origins", s.share_held_origins},
          {"sources", std::move(sources)},
          {"blocklists", std::move(blocklists)}};
}

// A refusal carries ok and the error and nothing else, even if other fields of the reply are
// filled.
json to_doc(const reply& r) {
  if (!r.ok) return {{"ok", false}, {"error", r.error}};
  json doc = {{"ok", true}};
  if (!r.address.empty()) doc["address"] = r.address;
  if (r.status) doc["status"] = to_doc(*r.status);
  // An empty list of bans is still written, as "bans": []. The other side can thus tell no bans
  // from a reply that is not about bans.
  if (r.bans) {
    json rows = json::array();
    for (const auto& b : *r.bans) rows.push_back(to_doc(b));
    doc["bans"] = std::move(rows);
  }
  if (r.metrics) doc["metrics"] = *r.metrics;
  return doc;
}

// Stops at the first field of a wrong type and may leave b partly filled, so a caller must discard
// it on false. Missing fields keep their defaults.
bool from_doc(const json& doc, ban_row& b) {
  std::int64_t banned_at = 0, lifts_at = 0;
  if (!doc.is_object() || !read(doc, "address", b.address) ||
      !read(doc, "banned_at", banned_at) || !read(doc, "lifts_at", lifts_at) ||
      !read(doc, "would_be", b.would_be) || !read(doc, "pending", b.pending) ||
      !read(doc, "in_firewall", b.in_firewall) ||
      !read(doc, "offence", b.offence) || !read(doc, "origin", b.origin)) {
    return false;
  }
  b.banned_at = static_cast<std::time_t>(banned_at);
  b.lifts_at = static_cast<std::time_t>(lifts_at);
  return true;
}

// Missing keys are tolerated throughout, which lets the two ends differ in the fields they know; a
// key of the wrong type fails the whole status, except last_batch_ms, which is then passed over.
// On false, s may be half filled and is of no use.
bool from_doc(const json& doc, status_info& s) {
  std::int64_t started = 0;
  if (!doc.is_object() || !read(doc, "version", s.version) || !read(doc, "started", started) ||
      !read(doc, "dry_run", s.dry_run) || !read(doc, "lines", s.lines) ||
      !read(doc, "failures_tracked", s.failures_tracked) || !read(doc, "bans", s.bans) ||
      !read(doc, "firewall", s.firewall) || !read(doc, "queued", s.queued) ||
      !read(doc, "last_batch", s.last_batch) || !read(doc, "share", s.share) ||
      !read(doc, "share_connected", s.share_connected) ||
      !read(doc, "share_published", s.share_published) ||
      !read(doc, "share_received", s.share_received) || !read(doc, "share_held", s.share_held) ||
      !read(doc, "share_master", s.share_master) ||
      !read(doc, "share_applied", s.share_applied) ||
      !read(doc, "share_skipped", s.share_skipped) ||
      !read(doc, "share_spooled", s.share_spooled) ||
      !read(doc, "share_dropped", s.share_dropped) ||
      !read(doc, "share_behind_ms", s.share_behind_ms)) {
    return false;
  }
  // A daemon from before signed entries says nothing of refused ones.
  if (doc.contains("share_refused") && !read(doc, "share_refused", s.share_refused)) return false;
  // The times go through 64-bit locals because read fills an integer of the type it is given, and
  // these are cast to time_t only once every read has passed.
  std::int64_t since = 0, restored_at = 0;
  if (!read(doc, "share_connected_since", since) ||
      !read(doc, "firewall_retrying", s.firewall_retrying) ||
      !read(doc, "firewall_restored_at", restored_at) ||
      !read(doc, "firewall_restored", s.firewall_restored) ||
      !read(doc, "firewall_problem", s.firewall_problem)) {
    return false;
  }
  s.share_connected_since = static_cast<std::time_t>(since);
  s.firewall_restored_at = static_cast<std::time_t>(restored_at);
  if (auto held = doc.find("share_held_origins"); held != doc.end()) {
    if (!held->is_array()) return false;
    for (const auto& h : *held) {
      if (!h.is_string()) return false;
      s.share_held_origins.push_back(h.get<std::string>());
    }
  }
  // Tested with is_number instead of read, which would refuse a fraction such as 12.5. is_number
  // accepts whole numbers as well.
  if (auto ms = doc.find("last_batch_ms"); ms != doc.end() && ms->is_number()) {
    s.last_batch_ms = ms->get<double>();
  }
  s.started = static_cast<std::time_t>(started);
  if (auto listed = doc.find("whitelist"); listed != doc.end()) {
    if (!listed->is_array()) return false;
    for (const auto& item : *listed) {
      allow_row w;
      if (!item.is_object() || !read(item, "kind", w.kind) || !read(item, "source", w.source) ||
          !read(item, "problem", w.problem)) {
        return false;
      }
      std::int64_t next = 0;
      // bad_lines is looked at only when entries is there, as the two are written together for a
      // file.
      if (item.contains("entries") &&
          (!read(item, "entries", w.entries) || !read(item, "bad_lines", w.bad_lines))) {
        return false;
      }
      if (item.contains("next_lookup") && !read(item, "next_lookup", next)) return false;
      // Without next_lookup this stores 0, the starting value of next.
      w.next_lookup = static_cast<std::time_t>(next);
      if (auto a = item.find("addresses"); a != item.end()) {
        if (!a->is_array()) return false;
        for (const auto& x : *a) {
          if (!x.is_string()) return false;
          w.addresses.push_back(x.get<std::string>());
        }
      }
      // A row joins the list only after all its fields have passed.
      s.whitelist.push_back(std::move(w));
    }
  }
  if (auto lists = doc.find("blocklists"); lists != doc.end()) {
    if (!lists->is_array()) return false;
    for (const auto& item : *lists) {
      blocklist_row b;
      std::int64_t refreshed = 0;
      if (!item.is_object() || !read(item, "name", b.name) || !read(item, "source", b.source) ||
          !read(item, "entries", b.entries) || !read(item, "refreshed", refreshed) ||
          !read(item, "validator", b.validator) || !read(item, "error", b.error)) {
        return false;
      }
      b.refreshed = static_cast<std::time_t>(refreshed);
      s.blocklists.push_back(std::move(b));
    }
  }
  auto it = doc.find("sources");
  // Returns early when there are no sources, so the reading of any further key has to come before
  // this point to be reached every time.
  if (it == doc.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    source_row src;
    if (!item.is_object() || !read(item, "name", src.name) || !read(item, "lines", src.lines) ||
        !read(item, "problem", src.problem)) {
      return false;
    }
    s.sources.push_back(std::move(src));
  }
  return true;
}

}  // namespace

// A value outside the table gives "?", which command_named does not know, so the receiver answers
// such a request with "unknown command".
std::string_view name_of(command what) {
  for (const auto& [c, name] : command_names) {
    if (c == what) return name;
  }
  return "?";
}

std::optional<command> command_named(std::string_view word) {
  for (const auto& [c, name] : command_names) {
    if (name == word) return c;
  }
  return std::nullopt;
}

// Both to_line and read_request ask this, so the sender writes an address for exactly the commands
// whose reader insists on one.
bool takes_address(command what) {
  return what == command::ban || what == command::unban || what == command::forget;
}

reply refusal(std::string cause) {
  reply r;
  r.ok = false;
  r.error = std::move(cause);
  return r;
}

// Writes only the fields that the command uses. everywhere is left out when false, which the
// reader takes as its default.
std::string to_line(const request& r) {
  json doc = {{"command", std::string(name_of(r.what))}};
  if (takes_address(r.what)) doc["address"] = r.address;
  if (r.everywhere) doc["everywhere"] = true;
  if (r.what == command::release) doc["host"] = r.host;
  // The indent of -1 keeps the document on one line, and newlines inside strings are escaped, so
  // the only raw newline is the one added at the end. That is what lets a newline mark the end of
  // a message.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Invalid UTF-8 in a string (an address a client made up) is replaced, never thrown over.
std::string to_json(const reply& r) {
  return to_doc(r).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_line(const reply& r) { return to_json(r) + "\n"; }

namespace {

// Checks the shape of a request, not its meaning: an address or host must be a string, but its
// content is not examined here. On failure error holds the cause.
std::optional<request> read_request(std::string_view line, std::string& error) {
  auto doc = parse_object(line, error);
  if (!doc) return std::nullopt;
  std::string word;
  // read succeeds on a missing key, so the test for an empty word is what catches a request
  // without a command.
  if (!read(*doc, "command", word) || word.empty()) {
    error = "malformed request: no command";
    return std::nullopt;
  }
  auto what = command_named(word);
  if (!what) {
    error = "unknown command";
    return std::nullopt;
  }
  request r;
  r.what = *what;
  if (takes_address(r.what)) {
    auto it = doc->find("address");
    if (it == doc->end() || !it->is_string()) {
      error = "missing address";
      return std::nullopt;
    }
    r.address = it->get<std::string>();
  }
  // "everywhere": false is accepted with any command; true is accepted only with unban. A value
  // that is not a boolean gets the same message.
  if (!read(*doc, "everywhere", r.everywhere) || (r.everywhere && r.what != command::unban)) {
    error = "malformed request: everywhere is for unban";
    return std::nullopt;
  }
  if (r.what == command::release) {
    auto it = doc->find("host");
    if (it == doc->end() || !it->is_string()) {
      error = "missing host";
      return std::nullopt;
    }
    r.host = it->get<std::string>();
  }
  return r;
}

// ok is the only required key. status, metrics and bans are set only when present, so the caller
// can see which kind of answer came.
std::optional<reply> read_reply(std::string_view line, std::string& error) {
  auto doc = parse_object(line, error);
  if (!doc) {
    // parse_object words its errors for requests, so its message is replaced here.
    error = "malformed reply";
    return std::nullopt;
  }
  reply r;
  auto ok = doc->find("ok");
  if (ok == doc->end() || !ok->is_boolean()) {
    error = "malformed reply: no ok";
    return std::nullopt;
  }
  r.ok = ok->get<bool>();
  if (!read(*doc, "error", r.error) || !read(*doc, "address", r.address)) {
    error = "malformed reply";
    return std::nullopt;
  }
  if (auto it = doc->find("status"); it != doc->end()) {
    r.status.emplace();
    if (!from_doc(*it, *r.status)) {
      error = "malformed reply: status";
      return std::nullopt;
    }
  }
  if (auto it = doc->find("metrics"); it != doc->end()) {
    if (!it->is_string()) {
      error = "malformed reply: metrics";
      return std::nullopt;
    }
    r.metrics = it->get<std::string>();
  }
  if (auto it = doc->find("bans"); it != doc->end()) {
    // Made before the rows are read, so that an empty array gives an empty list and not an absent
    // one.
    r.bans.emplace();
    if (!it->is_array()) {
      error = "malformed reply: bans";
      return std::nullopt;
    }
    for (const auto& item : *it) {
      ban_row b;
      if (!from_doc(item, b)) {
        error = "malformed reply: bans";
        return std::nullopt;
      }
      r.bans->push_back(std::move(b));
    }
  }
  // A refusal without a cause still gets some text, so a caller can print error without testing it
  // first.
  if (!r.ok && r.error.empty()) r.error = "refused";
  return r;
}

}  // namespace

// Turns the pair of optional and error text into one result: the request itself, or a failure
// carrying the cause.
quorvan::result<request> request_from(std::string_view line) {
  std::string error;
  std::optional<request> r = read_request(line, error);
  if (!r) return status::failed(error);
  return std::move(*r);
}

quorvan::result<reply> reply_from(std::string_view line) {
  std::string error;
  std::optional<reply> r = read_reply(line, error);
  if (!r) return status::failed(error);
  return std::move(*r);
}

}  // namespace quorvan::control
