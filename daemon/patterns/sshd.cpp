#include "patterns/sshd.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "address/address.hpp"
#include "patterns/connection_memory.hpp"
#include "patterns/sshd_grammar.hpp"
#include "patterns/sshd_rules.hpp"
#include "patterns/suspicious.hpp"

namespace quorvan::patterns {

namespace {

using sshd_grammar::endpoint;
using sshd_rules::role;
using sshd_rules::rule;
using sshd_rules::shape;

// Eight bytes of text at, as one number in memory order.
std::uint64_t word_at(const char* at) {
  std::uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// The rows whose prefix starts with each byte, in table order: a message is compared only with
// the few rows that can match it, and with each first by one word (its prefix's last eight
// bytes, where they differ most), so that the rows it does not start with cost no call.
struct first_byte_index {
  struct row {
    std::uint8_t number;     // in sshd_rules::all()
    std::uint32_t at;        // where word lies in the prefix: its last eight bytes, or 0
    std::string_view prefix;  // the row's, at hand
    std::uint64_t word = 0;  // the prefix's bytes there, masked
    std::uint64_t mask = 0;  // the bytes of word that are the prefix's (a short prefix's)
  };
  std::array<std::vector<row>, 256> rows;

  first_byte_index() {
    const auto all = sshd_rules::all();
    static_assert(sizeof(std::uint8_t) == 1);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string_view prefix = all[i].prefix;
      row r{static_cast<std::uint8_t>(i), 0, prefix};
      char bytes[8] = {};
      const std::size_t n = std::min<std::size_t>(prefix.size(), 8);
      r.at = static_cast<std::uint32_t>(prefix.size() - n);
      std::memcpy(bytes, prefix.data() + r.at, n);
      r.word = word_at(bytes);
      std::memset(bytes, 0, sizeof bytes);
      std::memset(bytes, 0xff, n);
      r.mask = word_at(bytes);
      rows[static_cast<unsigned char>(prefix[0])].push_back(r);
    }
  }
};

const first_byte_index& index() {
  static const first_byte_index built;
  return built;
}

// Whether message starts with the row's prefix.
bool starts_so(std::string_view message, const first_byte_index::row& r) {
  const std::string_view prefix = r.prefix;
  if (message.size() < prefix.size()) return false;
  if (message.size() < 8) return message.starts_with(prefix);
  if ((word_at(message.data() + r.at) & r.mask) != r.word) return false;
  return std::memcmp(message.data(), prefix.data(), r.at) == 0;
}

bool counts_something(role r) {
  return r == role::attempt || r == role::closing || r == role::once;
}

class sshd_recogniser final : public recogniser {
 public:
  const std::string& service() const override { return name_; }

  match classify(std::string_view program, std::string_view message) override {
    return finish(read_apart(program, message), std::nullopt);
  }

  match classify_at(std::string_view program, std::string_view message,
                    std::time_t time) override {
    return finish(read_apart(program, message), time);
  }

  bool reads_apart() const override { return true; }

  reading read_apart(std::string_view program, std::string_view message) const override {
    reading out;
    if (!program.empty() && program != "sshd" && program != "sshd-session") return out;
    out.m.what = outcome::benign;
    if (message.empty()) return out;
    if (message.size() >= sshd_trusted_length) return left_over(message);
    const auto all = sshd_rules::all();
    for (const auto& row : index().rows[static_cast<unsigned char>(message[0])]) {
      if (starts_so(message, row)) return apply(all[row.number], message);
    }
    return left_over(message);
  }

  match settle(reading r, std::time_t time) override { return finish(std::move(r), time); }

  outcome settle_outcome(reading r, std::time_t time) override {
    return finish(std::move(r), time, /*text=*/false).what;
  }

  void prefetch(const reading& r) const override {
    if (r.waits != reading::wait::none) connections_.prefetch(r.c);
  }

  std::vector<counted_connection> connections() const override { return connections_.entries(); }

  void remember(const connection& c, std::time_t time) override { connections_.remember(c, time); }

 private:
  // The connection memory's part of a reading; text: the counted address's canonical text.
  match finish(reading r, std::optional<std::time_t> time, bool text = true) {
    match& out = r.m;
    switch (r.waits) {
      case reading::wait::none:
        return std::move(out);
      case reading::wait::attempt:
        out.what = outcome::counted;
        connections_.remember(r.c, time);
        out.remembered = r.c;
        break;
      case reading::wait::closing:
        // A refused negotiation ends its connection as a closing line does, and neither keeps
        // anything: a scanner's flood of them must not crowd out the connections that count.
        out.what = connections_.close(r.c, time) ? outcome::duplicate : outcome::counted;
        break;
    }
    if (out.what == outcome::counted) {
      out.client = r.c.client;
      if (text) out.address = address::to_text(r.c.client);
    }
    return std::move(out);
  }

  static reading left_over(std::string_view message) {
    reading out;
    out.m.what = looks_like_attack(message) ? outcome::unmatched : outcome::benign;
    return out;
  }

  // The row's prefix matched but the rest is not in its shape: a failure's line that sshd did
  // not write so (a cut line, a forged one) is unmatched, never counted.
  static reading misfit(const rule& r, std::string_view message) {
    if (!counts_something(r.counts)) return left_over(message);
    reading out;
    out.m.what = outcome::unmatched;
    return out;
  }

  static reading apply(const rule& r, std::string_view message) {
    std::string_view body = message.substr(r.prefix.size());
    if (!r.ending.empty()) {
      if (body.ends_with(r.ending)) {
        body.remove_suffix(r.ending.size());
      } else if (!r.ending_optional) {
        return misfit(r, message);
      }
    }
    std::optional<endpoint> at;
    switch (r.form) {
      case shape::nothing:
        break;
      case shape::auth:
        at = sshd_grammar::auth_tail(body, false);
        break;
      case shape::auth_key:
        at = sshd_grammar::auth_tail(body, true);
        break;
      case shape::user_from:
        at = sshd_grammar::tail_endpoint(body, " from ");
        break;
      case shape::user_conn:
        at = sshd_grammar::tail_endpoint(body, " ");
        break;
      case shape::conn: {
        std::string_view rest;
        at = sshd_grammar::head_endpoint(body, rest);
        if (at && !(r.follow_is_prefix ? rest.starts_with(r.follow) : rest == r.follow)) {
          at.reset();
        }
        break;
      }
      case shape::from_end:
        if (body.rfind(" from ") == body.npos) return misfit(r, message);
        break;
      case shape::rhost:
        if (!sshd_grammar::rhost(body)) return misfit(r, message);
        break;
    }
    const bool wants_endpoint =
        r.form != shape::nothing && r.form != shape::from_end && r.form != shape::rhost;
    if (wants_endpoint && !at) return misfit(r, message);

    reading read;
    match& out = read.m;
    out.pattern = r.id;
    if (at) out.port = at->port;
    if (!counts_something(r.counts)) {
      // Lines that count nothing need no address parsed: they are the bulk of a busy log.
      out.what = r.counts == role::benign ? outcome::benign : outcome::duplicate;
      return read;
    }
    const std::optional<address::ip> client =
        at ? address::parse(at->address) : std::optional<address::ip>();
    // sshd writes no such address of a real client: the line is forged or broken.
    if (!client || !address::why_not_host(*client).empty()) return misfit(r, message);

    read.c = connection{*client, at->port};
    read.waits = r.counts == role::attempt ? reading::wait::attempt : reading::wait::closing;
    return read;
  }

  const std::string name_{sshd_service};
  connection_memory connections_;  // the connections of this source that counted a try
};

}  // namespace

std::unique_ptr<recogniser> make_sshd_recogniser() { return std::make_unique<sshd_recogniser>(); }

std::vector<std::string> describe_sshd() {
  std::vector<std::string> lines;
  std::size_t normal = 0;
  for (const rule& r : sshd_rules::all()) {
    if (r.counts == role::benign) {
      ++normal;
      continue;
    }
    lines.push_back(std::string(r.id) + ": " + std::string(r.human) + " (" +
                    std::string(sshd_rules::describe(r.counts)) + ")");
  }
  lines.push_back("and " + std::to_string(normal) +
                  " messages of normal work (logins, sessions, closings), never counted");
  return lines;
}

}  // namespace quorvan::patterns
