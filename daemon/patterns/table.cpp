/*
 * Recognises the lines of services that are described as tables of patterns. Each table is
 * compiled to RE2 once per process and shared, while every recogniser keeps its own scratch space
 * for match groups. A line passes the program check, loses the server's own frame if the service
 * has one, and is then tried against the rows in table order; the first row that matches decides
 * the outcome. Each match overwrites the scratch groups, so they must be read before the next
 * match runs.
 */
#include "patterns/table.hpp"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "address/address.hpp"
#include "patterns/suspicious.hpp"
#include "thread_annotations.hpp"

namespace quorvan::patterns::table {

namespace {

// What "ADDR" in a pattern becomes: IPv4, or IPv6 text (which may end in an IPv4 part). The
// address is checked by address::parse in the end; the group only bounds where it may stand.
constexpr std::string_view addr_group = R"((?P<addr>[0-9A-Fa-f:.]+))";

// source points into the service's own rows, so the table must live as long as the compiled form,
// which is the rest of the process.
struct compiled_row {
  const row* source = nullptr;
  std::unique_ptr<re2::RE2> re;
  int addr = -1, port = -1, count = -1;  // group numbers, -1 when absent
  int groups = 0;
};

// For a service without a frame, re stays null and this is not used.
struct compiled_head {
  std::unique_ptr<re2::RE2> re;
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, rest = -1;
  int groups = 0;
};

struct compiled_service {
  std::vector<compiled_row> rows;
  compiled_head frame;
  // The largest group count of any row or of the frame; it sizes the scratch vector so that no
  // match needs to grow it.
  int most_groups = 0;
};

std::unique_ptr<re2::RE2> compile(std::string_view name, std::string_view id,
                                  std::string_view pattern) {
  std::string expanded;
  for (std::size_t at = 0; at < pattern.size();) {
    // Every "ADDR" in the pattern is replaced, wherever it stands. Two in one pattern would give
    // two groups named addr, which RE2 refuses, so the compile below would throw.
    if (pattern.substr(at).starts_with("ADDR")) {
      expanded += addr_group;
      at += 4;
    } else {
      expanded += pattern[at++];
    }
  }
  re2::RE2::Options options;
  // The error text travels in the exception instead of RE2's own log.
  options.set_log_errors(false);
  // A journal entry's message may hold a line feed (journald keeps them; Dovecot writes a user
  // name's as "?"): "." takes it, so that no byte of the client's keeps a failure from counting.
  options.set_dot_nl(true);
  auto re = std::make_unique<re2::RE2>(expanded, options);
  if (!re->ok()) {
    throw std::logic_error("built-in service " + std::string(name) + ": pattern " +
                           std::string(id) + ": " + re->error());
  }
  return re;
}

int group(const re2::RE2& re, const char* name) {
  const auto& named = re.NamedCapturingGroups();
  const auto at = named.find(name);
  return at == named.end() ? -1 : at->second;
}

std::shared_ptr<const compiled_service> build(const service& s) {
  auto out = std::make_shared<compiled_service>();
  for (const row& r : s.rows) {
    compiled_row c;
    c.source = &r;
    c.re = compile(s.name, r.id, r.pattern);
    c.addr = group(*c.re, "addr");
    c.port = group(*c.re, "port");
    c.count = group(*c.re, "count");
    c.groups = c.re->NumberOfCapturingGroups();
    // apply() reads the address group of an attempt row without checking that it exists, so a row
    // without one has to be stopped here.
    if (r.counts == role::attempt && c.addr < 0) {
      throw std::logic_error("built-in service " + std::string(s.name) + ": pattern " +
                             std::string(r.id) + " counts but has no ADDR");
    }
    out->most_groups = std::max(out->most_groups, c.groups);
    out->rows.push_back(std::move(c));
  }
  if (s.frame) {
    compiled_head& h = out->frame;
    h.re = compile(s.name, "head", s.frame->pattern);
    h.year = group(*h.re, "year");
    h.month = group(*h.re, "month");
    h.day = group(*h.re, "day");
    h.hour = group(*h.re, "hour");
    h.minute = group(*h.re, "minute");
    h.second = group(*h.re, "second");
    h.rest = group(*h.re, "rest");
    h.groups = h.re->NumberOfCapturingGroups();
    // read_head() goes on with the rest group as the message, so a frame cannot work without it.
    if (h.rest < 0) {
      throw std::logic_error("built-in service " + std::string(s.name) + ": head has no rest");
    }
    out->most_groups = std::max(out->most_groups, h.groups);
  }
  return out;
}

// Each service's patterns, compiled on first use and kept for the process's life.
std::shared_ptr<const compiled_service> compiled_of(const service& s) {
  static mutex mtx;
  static std::map<const service*, std::shared_ptr<const compiled_service>> built GUARDED_BY(mtx);
  scoped_hold hold(mtx);
  // The key is the service's address, not its name, so a service must stay in place once used.
  auto& slot = built[&s];
  // Built while the lock is held, so two sources that start together compile a table once. If
  // build() throws, the slot stays null and the next call tries again.
  if (!slot) slot = build(s);
  return slot;
}

int number(re2::StringPiece text) {
  // Nine digits at most, 999999999, which fits an int. A group that took no part in the match is
  // empty and so gives -1 as well.
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int month_number(re2::StringPiece text) {
  static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(text.data(), text.size()) == names[i]) return i + 1;
  }
  // "Dec" and "12" both give 12. Names must match in case, and a number comes back without a range
  // check, which read_head() makes.
  return number(text);
}

bool program_is(const service& s, std::string_view program) {
  // Lines of a server's own log file come without a program name, so a service with a frame
  // accepts them too.
  if (program.empty()) return s.empty_program || s.frame != nullptr;
  for (std::string_view p : s.programs) {
    // An entry ending in "/" is a prefix: "mail/" takes "mail/smtpd" but not "mail" itself. Other
    // entries must be equal.
    if (p.ends_with('/') ? program.starts_with(p) : program == p) return true;
  }
  return false;
}

// classify() writes to groups_, so one recogniser must not be used by two threads at once; the
// compiled patterns it shares are only read.
class table_recogniser final : public recogniser {
 public:
  table_recogniser(const table::service& s, std::shared_ptr<const compiled_service> compiled)
      : service_(s), name_(s.name), compiled_(std::move(compiled)) {
    // One more than the count of groups, because slot 0 holds the whole match.
    groups_.resize(static_cast<std::size_t>(compiled_->most_groups) + 1);
  }

  const std::string& service() const override { return name_; }

  match classify(std::string_view program, std::string_view message) override {
    match out;
    // A line of another program goes back as a default match, before its text is looked at.
    if (!program_is(service_, program)) return out;
    // A file of the server's own has its frame on every line; its lines sent to syslog
    // ("error_log syslog:...") may keep it inside the message.
    if (service_.frame && !read_head(message, out.written) && program.empty()) return out;
    // The default for a line of this service that no row reads; it changes only if the text looks
    // like an attack.
    out.what = outcome::benign;
    for (const compiled_row& r : compiled_->rows) {
      // A cheap substring search spares most rows the regular expression. The needle must
      // therefore occur in every message its pattern can match, or the row would silently miss
      // lines; an empty needle lets each message through.
      if (message.find(r.source->needle) == message.npos) continue;
      const re2::StringPiece text(message.data(), message.size());
      // Anchored at both ends, so a pattern has to account for the whole message, and text planted
      // in the middle cannot match by itself.
      if (!r.re->Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, groups_.data(),
                       r.groups + 1)) {
        continue;
      }
      // The search ends here even if apply() finds the line unmatched, so a more specific row must
      // stand before a general one.
      return apply(r, out);
    }
    if (looks_like_attack(message)) out.what = outcome::unmatched;
    return out;
  }

 private:
  // Takes the server's own frame off message and reads its time; false when the line has none.
  bool read_head(std::string_view& message, stamp& written) {
    const compiled_head& h = compiled_->frame;
    const re2::StringPiece text(message.data(), message.size());
    if (!h.re->Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, groups_.data(), h.groups + 1)) {
      return false;
    }
    auto at = [&](int g) { return groups_[static_cast<std::size_t>(g)]; };
    stamp s;
    s.year = number(at(h.year));
    s.month = month_number(at(h.month));
    s.day = number(at(h.day));
    s.hour = number(at(h.hour));
    s.minute = number(at(h.minute));
    s.second = number(at(h.second));
    // The time is copied only when all of it was read. Otherwise written keeps month 0, meaning no
    // time, but the frame is still taken off and the line is still classified. Upper limits of
    // day, hour, minute and second are left to line_clock::to_time().
    if (s.year > 0 && s.month >= 1 && s.month <= 12 && s.day > 0 && s.hour >= 0 &&
        s.minute >= 0 && s.second >= 0) {
      written = s;
    }
    const re2::StringPiece rest = at(h.rest);
    // This view points into the caller's text and not into groups_, so it stays valid when the row
    // matches overwrite the groups.
    message = std::string_view(rest.data(), rest.size());
    return true;
  }

  // out arrives with the time from the frame already in it, and every return below keeps that
  // time.
  match apply(const compiled_row& r, match out) {
    out.pattern = r.source->id;
    // Benign and duplicate rows return before any group is read, so their patterns need no ADDR.
    if (r.source->counts != role::attempt) {
      out.what = r.source->counts == role::benign ? outcome::benign : outcome::duplicate;
      return out;
    }
    auto at = [&](int g) { return groups_[static_cast<std::size_t>(g)]; };
    const re2::StringPiece addr = at(r.addr);
    // The pattern's group only limits the characters: a word such as "dead" fits it, so the parser
    // has the final say.
    const auto client = address::parse(std::string_view(addr.data(), addr.size()));
    if (!client) {
      // The server's own field holds no address: never guess one from elsewhere in the line.
      out.what = outcome::unmatched;
      out.pattern = {};
      return out;
    }
    if (r.port >= 0) {
      const int port = number(at(r.port));
      // A port that is missing or above 65535 is left unset, and the line still counts.
      if (port >= 0 && port <= 65535) out.port = static_cast<std::uint16_t>(port);
    }
    if (r.count >= 0) {
      // number() gives -1 for ten digits or more, so an overlong count is turned away together
      // with zero.
      const int attempts = number(at(r.count));
      // "0 attempts" does not occur; a number too long to be one is no line of the server's.
      if (attempts <= 0) {
        out.what = outcome::unmatched;
        out.pattern = {};
        return out;
      }
      out.attempts = static_cast<std::uint32_t>(attempts);
    }
    out.what = outcome::counted;
    out.client = *client;
    // Written from the parsed address, not copied from the line, so the text does not depend on
    // how the server spelled it.
    out.address = address::to_text(*client);
    return out;
  }

  // Held by reference: the service must outlive the recogniser.
  const table::service& service_;
  const std::string name_;
  std::shared_ptr<const compiled_service> compiled_;
  std::vector<re2::StringPiece> groups_;  // scratch for a match's groups
};

}  // namespace

// The first call for a service pays for compiling its table, and throws std::logic_error when a
// pattern in it is broken.
std::unique_ptr<recogniser> make_recogniser(const service& s) {
  return std::make_unique<table_recogniser>(s, compiled_of(s));
}

std::string_view describe(const row& r) {
  switch (r.counts) {
    case role::attempt:
      // Looks for the group by its exact spelling in the pattern's text, so --check can describe a
      // table without compiling it.
      return r.pattern.find("(?P<count>") == r.pattern.npos ? "counts: each is one try"
                                                              : "counts: the tries it reports";
    case role::duplicate:
      return "counts nothing: another line of the attempt counts";
    case role::benign:
      return "normal work, never counted";
  }
  return "";
}

std::vector<std::string> describe(const service& s) {
  std::vector<std::string> lines;
  std::size_t normal = 0;
  for (const row& r : s.rows) {
    // Benign rows are only totalled: two attempt rows and three benign ones give three lines, the
    // last saying "and 3 messages never counted".
    if (r.counts == role::benign) {
      ++normal;
      continue;
    }
    lines.push_back(std::string(r.id) + ": " + std::string(r.human) + " (" +
                    std::string(describe(r)) + ")");
  }
  if (normal != 0) {
    lines.push_back("and " + std::to_string(normal) + " messages never counted (" +
                    std::string(s.name) + "'s other work)");
  }
  return lines;
}

}  // namespace quorvan::patterns::table
