#include "state/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include "address/prefix_set.hpp"
#include "durable_file.hpp"

namespace quorvan::state {

namespace {

constexpr std::string_view commit = "E\n";

// Each line but the commit line ends in a tab and the CRC-32 of what goes before it, as eight
// hex digits, so that a damaged line is known and skipped rather than read as another record (a
// flipped byte once made a ban's key "192.0.2.3\x01"). No word holds a tab (escaped as %09, and
// addresses and positions have none), so the seal is found without guessing. libdeflate's
// CRC-32 (the same sum as zlib's) costs some 20 ns on a failure's line of 60 bytes, zlib's over
// 100 ns: a backlog's million lines pay it for every failure.
constexpr std::size_t seal_size = 10;  // tab, eight digits, line feed

std::uint32_t checksum(std::string_view body) {
  return static_cast<std::uint32_t>(::libdeflate_crc32(0, body.data(), body.size()));
}

// Ends the line that begins at out[begin] with its seal.
void seal(std::string& out, std::size_t begin) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::uint32_t crc = checksum(std::string_view(out).substr(begin));
  char text[seal_size];
  text[0] = '\t';
  for (int i = 0; i < 8; ++i) text[1 + i] = hex[(crc >> (28 - 4 * i)) & 0xf];
  text[9] = '\n';
  out.append(text, seal_size);
}

// The first line of every file this version writes: each line in it is sealed, and one without
// its seal is damage. A file without it is an older version's, whose lines are read as before
// (but never one that holds a control character or a key that is no address or prefix).
constexpr std::string_view sealed_form = "V 2";

void form_line(std::string& out) {
  out += sealed_form;
  seal(out, out.size() - sealed_form.size());
}

// "KIND WORD", sealed.
void sealed_line(std::string& out, std::string_view kind, std::string_view word) {
  const std::size_t begin = out.size();
  out += kind;
  out += ' ';
  out += word;
  seal(out, begin);
}

// A group of that one line.
std::string sealed_group(std::string_view kind, std::string_view word) {
  std::string group;
  sealed_line(group, kind, word);
  group += commit;
  return group;
}

// Source names are paths and units: kept to one word so a line splits on blanks. Appended to
// out, which most words (addresses, connections) reach as they are.
// The characters a word of the journal writes as %XX.
constexpr bool is_special(char c) {
  return c == '%' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

void append_escaped(std::string& out, std::string_view name) {
  // A loop of its own: find_first_of() asks memchr() about each character, which costs a
  // backlog's reading more than the rest of a connection's line.
  if (std::none_of(name.begin(), name.end(), is_special)) {
    out += name;
    return;
  }
  for (char c : name) {
    if (is_special(c)) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += hex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
}

std::string escape(std::string_view name) {
  std::string out;
  append_escaped(out, name);
  return out;
}

std::string unescape(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 2 < word.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(word.data() + i + 1, word.data() + i + 3, value, 16);
      if (ec == std::errc() && end == word.data() + i + 3) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += word[i];
  }
  return out;
}

// Addresses reach the journal as canonical text; anything with a blank or a line feed in it
// would break the line apart, so it never gets in.
bool is_word(std::string_view s) {
  return !s.empty() && s.find_first_of(" \n\r\t") == std::string_view::npos;
}

std::string_view next_word(std::string_view& rest) {
  const auto blank = rest.find(' ');
  std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
  return word;
}

template <typename T>
bool number(std::string_view word, T& out) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && end == word.data() + word.size();
}

bool number_hex(std::string_view word, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out, 16);
  return ec == std::errc() && end == word.data() + word.size();
}

// A number appended without a string of its own.
void append_number(std::string& out, std::int64_t n) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

// origin: the host of the fleet that made a shared ban, last so that a line without it reads as
// this host's.
void append_ban_line(std::string& out, std::string_view key, const ban_term& term,
                     std::string_view origin) {
  const std::size_t begin = out.size();
  out += "B ";
  out += key;
  for (const std::int64_t n : {std::int64_t{term.at}, std::int64_t{term.expires},
                               std::int64_t{term.offence}}) {
    out += ' ';
    append_number(out, n);
  }
  if (!origin.empty()) {
    out += ' ';
    append_escaped(out, origin);
  }
  seal(out, begin);
}

std::string ban_line(const std::string& key, const ban_term& term, const std::string& origin) {
  std::string line;
  append_ban_line(line, key, term, origin);
  return line;
}

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A key as the daemon writes it: an address or prefix in its canonical text.
bool is_key(std::string_view word) {
  const auto p = address::parse_prefix(word);
  return p && address::to_text(*p) == word;
}

// The kinds of line whose second word is a key.
bool names_a_key(std::string_view kind) {
  return kind.size() == 1 && std::string_view("FNBLADXRO").find(kind[0]) != std::string_view::npos;
}

// Why an unsealed line (an older version's) may not be read; empty when it may.
std::string_view why_unfit(std::string_view line) {
  if (std::any_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return "a control character";
  }
  std::string_view rest = line;
  const std::string_view kind = next_word(rest);
  if (names_a_key(kind) && !is_key(next_word(rest))) return "no address or prefix";
  return {};
}

// The line with each byte that is not plain text shown as \xHH, cut short: for the log.
std::string printable(std::string_view line) {
  constexpr std::size_t most = 120;
  std::string out;
  for (char c : line.substr(0, most)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\\') {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  if (line.size() > most) out += "...";
  return out;
}

// What of a journal line may be read: its words without the seal, or empty with why in why.
// sealed: the file is in the sealed form, where a line without its seal is damage.
std::string_view checked(std::string_view line, bool sealed, std::string_view& why) {
  const auto tab = line.rfind('\t');
  if (tab == std::string_view::npos) {
    why = sealed ? std::string_view("no checksum") : why_unfit(line);
    return why.empty() ? line : std::string_view{};
  }
  const std::string_view body = line.substr(0, tab), crc = line.substr(tab + 1);
  std::uint32_t written = 0;
  if (crc.size() != seal_size - 2 || !number_hex(crc, written) || written != checksum(body)) {
    why = "a wrong checksum";
    return {};
  }
  why = {};
  return body;
}

// True when line is a ban line of key with its times: the ban a failure led to, which the daemon
// writes right after that failure.
bool is_timed_ban_of(std::string_view line, std::string_view key) {
  std::time_t at = 0, expires = 0;
  return next_word(line) == "B" && next_word(line) == key && number(next_word(line), at) &&
         number(next_word(line), expires);
}

}  // namespace

recovered replay_into(const std::string& text, decider& counting, std::time_t now) {
  recovered state;
  // The records drive the decider as the daemon drove it: the failures count in its windows,
  // the ban lines put their own terms in force (a ban is never recounted: its length was the
  // policy's of its day, an admin's or another host's), the lifts end them.
  // What only the journal knows of each ban the decider holds: whether the firewall confirmed
  // it, and which host made it.
  std::unordered_map<std::string, kept_ban> notes;
  std::set<std::string> waiting_for_ban;  // reached the limit, no ban line yet
  std::set<std::string> lifts;            // lifted, not yet confirmed
  std::map<std::string, std::time_t> connections;  // the time of each one's last try
  std::vector<std::string_view> group;
  std::string_view rest(text);
  std::string_view why;
  const std::string_view first = rest.substr(0, rest.find('\n'));
  const bool sealed = checked(first, true, why) == sealed_form;
  std::size_t number_of_line = 0;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    if (feed == std::string_view::npos) break;  // a cut last line: its group never committed
    const std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
    ++number_of_line;
    if (line != "E") {
      // A damaged line is left out of its group, whose other lines still count: what it
      // recorded is lost, but nothing it never recorded is restored.
      const std::string_view body = checked(line, sealed, why);
      if (!why.empty()) {
        if (state.damaged.size() < recovered::damaged_shown) {
          state.damaged.push_back("line " + std::to_string(number_of_line) + " (" +
                                  std::string(why) + "): " + printable(line));
        }
        ++state.damaged_lines;
        continue;
      }
      group.push_back(body);
      continue;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      std::string_view entry = group[i];
      const std::string_view kind = next_word(entry);
      if (kind == "F") {
        const std::string address(next_word(entry));
        std::time_t when = 0;
        if (!is_word(address) || !number(next_word(entry), when)) continue;
        const std::string watch = unescape(next_word(entry));
        const auto d = counting.attempt(address, when, nullptr, watch);
        if (!d || (i + 1 < group.size() && is_timed_ban_of(group[i + 1], address))) continue;
        // An older version wrote the ban apart, and may have died before it: the ban is owed
        // until a ban line says it was made.
        counting.lift(address, when);
        counting.forget_offence(address, d->at);
        waiting_for_ban.insert(address);
      } else if (kind == "N") {
        const std::string address(next_word(entry));
        if (is_word(address)) waiting_for_ban.insert(address);
      } else if (kind == "B") {
        const std::string address(next_word(entry));
        waiting_for_ban.erase(address);
        kept_ban b;
        // A ban line without its times is an older version's: its ban list holds that ban.
        if (!is_word(address) || !number(next_word(entry), b.term.at) ||
            !number(next_word(entry), b.term.expires)) {
          continue;
        }
        if (!number(next_word(entry), b.term.offence) || b.term.offence == 0) b.term.offence = 1;
        b.origin = unescape(next_word(entry));
        counting.restore_ban(address, b.term);
        notes[address] = b;
        // Another host's ban is no offence of this host's, as the decider holds it.
        if (b.origin.empty()) counting.restore_offence(address, b.term.at);
      } else if (kind == "L") {
        const std::string address(next_word(entry));
        if (!is_word(address)) continue;
        counting.lift(address, 0);
        notes.erase(address);
        lifts.insert(address);
      } else if (kind == "A") {
        const std::string address(next_word(entry));
        if (auto it = notes.find(address); it != notes.end()) it->second.applied = true;
        lifts.erase(address);  // the sink keeps each address's order: a lift before went first
      } else if (kind == "D") {
        lifts.erase(std::string(next_word(entry)));
      } else if (kind == "X") {
        const std::string address(next_word(entry));
        counting.forget(address);
        waiting_for_ban.erase(address);
      } else if (kind == "R") {
        const std::string address(next_word(entry));
        _fail record;
        if (!is_word(address) || !number(next_word(entry), record.first_fail) ||
            !number(next_word(entry), record.fail_count) || record.fail_count == 0) {
          continue;
        }
        counting.restore_window(address, record, unescape(next_word(entry)));
      } else if (kind == "O") {
        const std::string address(next_word(entry));
        if (!is_word(address)) continue;
        std::time_t at = 0;
        for (std::string_view word = next_word(entry); number(word, at); word = next_word(entry)) {
          counting.restore_offence(address, at);
        }
      } else if (kind == "P") {
        const std::string source = unescape(next_word(entry));
        if (!source.empty()) state.positions[source] = std::string(entry);
      } else if (kind == "C") {
        const std::string connection = unescape(next_word(entry));
        std::time_t when = 0;
        if (connection.empty() || !number(next_word(entry), when)) continue;
        auto [it, fresh] = connections.try_emplace(connection, when);
        if (!fresh) it->second = std::max(it->second, when);
      }
    }
    group.clear();
  }
  // What the journal's last record left, with no sweep after it: the lines read next (a
  // backlog written while the daemon was stopped) come from before now, and the attempts they
  // make sweep each key up to their own time, as the daemon's running sweeps go on from there.
  // A window run out and an offence past memory are dropped by the first sweep; a ban that is
  // due stays, so that the run which reads this lifts it from the firewall.
  for (const auto& [key, term] : counting.in_force()) {
    kept_ban& b = state.bans[key];
    if (const auto note = notes.find(key); note != notes.end()) b = note->second;
    b.term = term;
  }
  state.bans_not_made.assign(waiting_for_ban.begin(), waiting_for_ban.end());
  state.lifts_not_applied.assign(lifts.begin(), lifts.end());
  for (const auto& [connection, when] : connections) {
    if (now - when <= connection_age) state.connections.emplace_back(connection, when);
  }
  return state;
}

namespace {

// The windows and offences a decider holds, as a replay's maps name them.
void describe(const decider& counting, recovered& state) {
  for (const auto& [window, record] : counting.open_windows()) {
    state.records.emplace(std::string(key_of(window)) + (watch_of(window).empty() ? "" : " ") +
                              escape(watch_of(window)),
                          record);
  }
  for (const auto& [key, times] : counting.past_offences()) {
    std::vector<std::time_t> made(times.begin(), times.end());
    std::sort(made.begin(), made.end());
    if (!made.empty()) state.offences.emplace(key, std::move(made));
  }
}

policy holding_bans(policy rules) {
  rules.hold_bans = true;
  return rules;
}

}  // namespace

recovered replay(const std::string& text, const policy& rules, std::time_t now) {
  decider counting(holding_bans(rules));
  recovered state = replay_into(text, counting, now);
  describe(counting, state);
  return state;
}

std::string unescape_watch(std::string_view word) { return unescape(word); }

namespace {

void record_line(std::string& out, std::string_view key, const _fail& record,
                 std::string_view escaped_watch) {
  // A window of one watch is "KEY WATCH": the watch goes last, as in an F line.
  const std::size_t begin = out.size();
  out += "R ";
  out += key;
  out += ' ';
  out += std::to_string(record.first_fail);
  out += ' ';
  out += std::to_string(record.fail_count);
  if (!escaped_watch.empty()) {
    out += ' ';
    out += escaped_watch;
  }
  seal(out, begin);
}

// The short form's lines between the windows and the connections: the records that are rare.
// each_offence(f) calls f(key, its offences' times in order) and each_ban(f) calls f(key, term,
// applied, origin), for each there is: a replay's and a live decider's alike, without a copy.
template <typename Offences, typename Bans>
void render_rare(std::string& out, const Offences& each_offence,
                 const std::map<std::string, std::string>& positions,
                 const std::vector<std::string>& lifts, const Bans& each_ban,
                 const std::vector<std::string>& bans_not_made) {
  auto line = [&out](std::string_view kind, std::string_view word) { sealed_line(out, kind, word); };
  each_offence([&out](std::string_view address, const std::vector<std::time_t>& times) {
    const std::size_t begin = out.size();
    out += "O ";
    out += address;
    for (std::time_t t : times) {
      out += ' ';
      append_number(out, t);
    }
    seal(out, begin);
  });
  for (const auto& [source, position] : positions) line("P", escape(source) + " " + position);
  for (const auto& address : lifts) line("L", address);
  each_ban([&](std::string_view address, const ban_term& term, bool applied,
               std::string_view origin) {
    append_ban_line(out, address, term, origin);
    if (applied) line("A", address);
  });
  // A ban that a crash kept from being made is made by the run that reads this; until a ban line
  // says it was, every replay must still ask for it.
  for (const auto& address : bans_not_made) line("N", address);
}

void connection_line(std::string& out, std::string_view connection, std::time_t when) {
  const std::size_t begin = out.size();
  out += "C ";
  append_escaped(out, connection);
  out += ' ';
  append_number(out, when);
  seal(out, begin);
}

}  // namespace

std::string render(const recovered& state) {
  std::string out;
  form_line(out);
  for (const auto& [window, record] : state.records) {
    const auto blank = window.find(' ');
    record_line(out, std::string_view(window).substr(0, blank), record,
                blank == std::string::npos ? std::string_view{}
                                           : std::string_view(window).substr(blank + 1));
  }
  render_rare(
      out,
      [&](auto&& f) {
        for (const auto& [key, times] : state.offences) f(key, times);
      },
      state.positions, state.lifts_not_applied,
      [&](auto&& f) {
        for (const auto& [key, b] : state.bans) f(key, b.term, b.applied, b.origin);
      },
      state.bans_not_made);
  for (const auto& [connection, when] : state.connections) connection_line(out, connection, when);
  out += commit;
  return out;
}

namespace {

bool read_whole(const std::string& path, std::string& text, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = system_error("cannot read", path);
    return false;
  }
  // Read into room of the file's size: grown by doubling, a journal of 17 MB took 32.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      error = system_error("cannot read", path);
      ::close(fd);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

result<std::unique_ptr<journal>> journal::open(const std::string& dir, decider& counting,
                                               std::time_t now, recovered& out,
                                               std::uint64_t compact_above) {
  const std::string file = dir + "/failures.journal";
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return status::failed(system_error("cannot make", dir));
  }
  std::string error;
  {
    std::string text;
    if (!read_whole(file, text, error)) return status::failed(error);
    out = replay_into(text, counting, now);
    // What the damaged lines held is not restored; the admin may still read it.
    if (out.damaged_lines != 0 && !replace_file(file + ".damaged", text)) {
      out.damaged.push_back("cannot keep the damaged journal as " + file + ".damaged: " +
                            std::strerror(errno));
    }
  }  // the text is gone before the short form is made: the two are the peak
  auto j = std::unique_ptr<journal>(new journal(file, -1, counting.rules().p, compact_above));
  scoped_hold hold(j->mtx);  // no other thread has it yet; the analysis asks all the same
  for (const auto& [key, b] : out.bans) j->kept.bans[key] = {b.applied, b.origin};
  j->kept.positions = out.positions;
  j->kept.bans_not_made = out.bans_not_made;
  j->lifts_pending.insert(out.lifts_not_applied.begin(), out.lifts_not_applied.end());
  const auto& connections = out.connections;
  if (auto written = j->rewrite(counting, [&connections] { return connections; }, now);
      !written) {
    return written;
  }
  return j;
}

result<std::unique_ptr<journal>> journal::open(const std::string& dir, const policy& rules,
                                               std::time_t now, recovered& out,
                                               std::uint64_t compact_above) {
  decider counting(holding_bans(rules));
  auto opened = open(dir, counting, now, out, compact_above);
  if (opened) describe(counting, out);
  return opened;
}

namespace {
// Held failures are written once they fill this much.
constexpr std::size_t held_most = 256 * 1024;
}  // namespace

journal::journal(std::string file, int fd, const policy& rules, std::uint64_t compact_above)
    : file(std::move(file)),
      rules(rules),
      fd(fd),
      size(0),
      compact_above(compact_above),
      compact_at(compact_above) {}

journal::~journal() {
  if (fd < 0) return;  // never opened: nothing held, nothing to close
  // Nobody is left to tell of a failure: what it loses is what a crash now would.
  static_cast<void>(flush());
  ::close(fd);
}

status journal::append(const std::string& group) {
  close_held_group();
  held += group;
  return write_held();
}

void journal::hold_failures(bool on) {
  scoped_hold hold(mtx);
  holding = on;
}

status journal::flush() {
  scoped_hold hold(mtx);
  keep_held_bans();
  if (held.empty()) return status::ok();
  return write_held();
}

void journal::keep_held_bans() {
  // Swapped out first: kept_ban_made() keeps what is held before it.
  std::vector<std::string> bans;
  bans.swap(held_bans);
  for (const auto& key : bans) kept_ban_made(key, {});
  bans.clear();
  if (held_bans.empty()) held_bans.swap(bans);  // its room, for the next
}

const std::string& journal::escaped_watch(const std::string& watch) {
  if (watch != watch_seen) {
    watch_seen = watch;
    watch_written = escape(watch);
  }
  return watch_written;
}

const std::string& journal::escaped_source(const std::string& source) {
  if (source != source_seen) {
    source_seen = source;
    source_written = escape(source);
  }
  return source_written;
}

void journal::close_held_group() {
  if (held_source.empty()) return;
  const std::size_t begin = held.size();
  held += "P ";
  held += escaped_source(held_source);
  held += ' ';
  held += held_position;
  seal(held, begin);
  held += commit;
  kept.positions[held_source] = held_position;
  held_source.clear();
}

status journal::write_held() {
  close_held_group();
  std::string_view data(held);
  // Whatever happens, what was held is given up: a group written in part is ignored at replay
  // without its commit line, and one never written takes its position with it.
  struct clear_held {
    std::string& held;
    ~clear_held() { held.clear(); }
  } clear{held};
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return status::failed(system_error("cannot append to", file));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return status::ok();
}

void journal::kept_ban_made(const std::string& key, const std::string& origin) {
  keep_held_bans();
  std::erase(kept.bans_not_made, key);
  kept.bans[key] = {false, origin};
}

void journal::kept_lift(const std::string& key) {
  keep_held_bans();
  kept.bans.erase(key);
  lifts_pending.insert(key);
}

void journal::kept_applied(const decision& d) {
  keep_held_bans();
  if (d.what == decision::kind::ban) {
    if (auto it = kept.bans.find(d.key); it != kept.bans.end()) it->second.applied = true;
  }
  lifts_pending.erase(d.key);  // the sink keeps each address's order: a lift before went first
}

status journal::compact_if_grown(const decider& counting, const connections_now& connections) {
  scoped_hold hold(mtx);
  if (size < compact_at) return status::ok();
  keep_held_bans();
  if (!held.empty()) {
    if (auto written = write_held(); !written) return written;
  }
  return rewrite(counting, connections, std::time(nullptr));
}

status journal::rewrite(const decider& counting, const connections_now& connections,
                      std::time_t now) {
  std::string out;
  out.reserve(counting.open_windows().size() * 58 + 4096);
  form_line(out);
  for (const auto& [window, record] : counting.open_windows()) {
    if (record.fail_count != 0) record_line(out, key_of(window), record, escape(watch_of(window)));
  }
  // The bans and offences as the decider holds them, each ban with what this journal knows of
  // it: whether the firewall confirmed it, and which host made it.
  std::vector<std::time_t> recent;
  const auto& notes = kept.bans;  // read under mtx, which the lambdas below run within
  render_rare(
      out,
      [&](auto&& f) {
        for (const auto& [key, times] : counting.past_offences()) {
          recent.clear();
          for (std::time_t t : times) {
            if (now - t <= rules.offence_memory) recent.push_back(t);
          }
          std::sort(recent.begin(), recent.end());
          if (!recent.empty()) f(key, recent);
        }
      },
      kept.positions, std::vector<std::string>(lifts_pending.begin(), lifts_pending.end()),
      [&](auto&& f) {
        static const std::string here;  // this host
        for (const auto& [key, term] : counting.in_force()) {
          const auto note = notes.find(key);
          if (note == notes.end()) {
            f(key, term, false, here);
          } else {
            f(key, term, note->second.applied, note->second.origin);
          }
        }
      },
      kept.bans_not_made);
  if (connections) {
    for (const auto& [connection, when] : connections()) {
      if (now - when <= connection_age) connection_line(out, connection, when);
    }
  }
  out += commit;
  // Appends go on whatever happens; a rewrite that failed is tried again once as much more was
  // appended, not on every one of them.
  compact_at = size + compact_above;
  if (!replace_file(file, out)) {
    return status::failed(system_error("cannot rewrite", file));
  }
  const int fresh = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fresh < 0) {
    return status::failed(system_error("cannot open", file));
  }
  if (fd >= 0) ::close(fd);
  fd = fresh;
  size = out.size();
  compact_at = size + compact_above;
  std::string().swap(out);
  // The short form of a large state is megabytes for a moment; without this the allocator keeps
  // them, and the daemon's resident size with them.
  ::malloc_trim(0);
  return status::ok();
}

namespace {

void failure_line(std::string& out, std::string_view address, std::time_t when,
                  std::string_view escaped_watch) {
  const std::size_t begin = out.size();
  out += "F ";
  out += address;
  out += ' ';
  append_number(out, when);
  if (!escaped_watch.empty()) {
    out += ' ';
    out += escaped_watch;
  }
  seal(out, begin);
}

}  // namespace

void journal::failure_lines(std::string& out, std::string_view address, std::time_t when,
                            std::string_view escaped_watch, std::string_view connection) {
  if (!is_word(address)) return;
  failure_line(out, address, when, escaped_watch);
  if (!connection.empty()) connection_line(out, connection, when);
}

void journal::hold_for(const std::string& source) {
  if (held_source == source) return;
  close_held_group();
  held_source = source;
}

std::string journal::escape_watch(std::string_view watch) { return escape(watch); }

status journal::failures(std::string_view lines, const std::string& source,
                       std::string_view position) {
  scoped_hold hold(mtx);
  hold_for(source);
  held += lines;
  held_position = position;
  if ((holding && held.size() < held_most)) return status::ok();
  return write_held();
}

status journal::failure(const std::string& address, std::time_t when, const std::string& source,
                      std::string_view position, const decision* ban,
                      const std::string& connection, const std::string& watch, bool hold_ban) {
  if (!is_word(address)) return status::ok();
  scoped_hold hold(mtx);
  if (holding && !ban) {
    // Held failures make one group, written whole or not at all, with the position the source
    // stands at after the last of them: a P line each would double what a backlog writes.
    hold_for(source);
    failure_lines(held, address, when, watch.empty() ? std::string_view() : escaped_watch(watch),
                  connection);
    held_position = position;
    if (held.size() < held_most) return status::ok();
  return write_held();
  }
  // A ban's group: its firewall change follows, and must come after its record, so it is
  // written at once or, held, by the flush before that change.
  std::string& group = scratch;
  group.clear();
  failure_line(group, address, when, watch.empty() ? std::string_view() : escaped_watch(watch));
  if (ban) {
    const ban_term term{ban->at, ban->expires, ban->offence};
    append_ban_line(group, ban->key, term, {});
    // A held ban is kept by the next flush, off the counting thread's way; every other
    // change to what is kept keeps it first.
    if (hold_ban && holding) {
      held_bans.push_back(ban->key);
    } else {
      kept_ban_made(ban->key, {});
    }
  }
  if (!connection.empty()) connection_line(group, connection, when);
  const std::size_t begin = group.size();
  group += "P ";
  group += escaped_source(source);
  group += ' ';
  group += position;
  seal(group, begin);
  group += commit;
  kept.positions[source] = position;
  if (!hold_ban || !holding) return append(group);
  close_held_group();
  held += group;
  if (held.size() < held_most) return status::ok();
  return write_held();
}

status journal::decided(const decision& d, const std::string& origin) {
  if (!is_word(d.key)) return status::ok();
  scoped_hold hold(mtx);
  if (d.what == decision::kind::ban) {
    kept_ban_made(d.key, origin);
    return append(ban_line(d.key, {d.at, d.expires, d.offence}, origin) + std::string(commit));
  }
  kept_lift(d.key);
  return append(sealed_group("L", d.key));
}

status journal::applied(const decision& d) {
  if (!is_word(d.key)) return status::ok();
  scoped_hold hold(mtx);
  kept_applied(d);
  const std::string group = sealed_group(d.what == decision::kind::ban ? "A" : "D", d.key);
  if (!holding) return append(group);
  close_held_group();
  held += group;
  if (held.size() < held_most) return status::ok();
  return write_held();
}

status journal::forgot(const std::string& address) {
  if (!is_word(address)) return status::ok();
  scoped_hold hold(mtx);
  keep_held_bans();
  std::erase(kept.bans_not_made, address);
  return append(sealed_group("X", address));
}

status journal::moved(const std::string& source, const std::string& position) {
  scoped_hold hold(mtx);
  kept.positions[source] = position;
  return append(sealed_group("P", escape(source) + " " + position));
}

}  // namespace quorvan::state
