/*
 * Turns one parsed [[watch]] or [[service]] table into a value appended to out, or reports why not
 * and leaves out as it was. Both readers work in two stages: a pass over the keys fills a local
 * value, then, if every key was sound, the keys are judged together. Duplicates are looked for in
 * out itself, so the caller must pass the same vector for all tables of a kind; the earlier entry
 * stays and the later one is refused. Problems go to the fields::reader, as neither function
 * returns a result.
 */
#include "watches/table.hpp"

#include "address/prefix_set.hpp"

namespace quorvan::watches {

using fields::in_quotes;

void read_watch(fields::reader& in, const std::string& at, const toml::table& table,
              std::vector<watch>& out) {
  watch w;
  w.origin = in.place(table.source());
  bool sound = true;
  bool line_end_given = false;
  for (auto&& [key, node] : table) {
    const std::string name(key.str());
    // A watch's own limits: each it leaves out is the top-level one.
    std::uint32_t* limit = name == "fail_limit"       ? &w.fail_limit
                           : name == "window_minutes" ? &w.window_minutes
                           : name == "ban_minutes"    ? &w.ban_minutes
                           : name == "ipv4_prefix"    ? &w.ipv4_prefix
                           : name == "ipv6_prefix"    ? &w.ipv6_prefix
                                                      : nullptr;
    // A limit's pointer leads into w, so one call serves all five keys. A key that fails only
    // clears sound and the loop goes on, so that one pass can report several mistakes.
    if (limit) {
      // The limits that are not prefixes start at 1: a written 0 is out of range, which leaves 0
      // free to mean that the key was left out.
      const std::int64_t lowest = name == "ipv4_prefix"   ? address::widest_v4_ban
                                  : name == "ipv6_prefix" ? address::widest_v6_ban
                                                          : 1;
      // max_minutes is 4294967295 / 60 = 71582788, which is 4294967280 seconds and still fits 32
      // bits; one minute more would not.
      const std::int64_t highest = name == "ipv4_prefix"   ? 32
                                   : name == "ipv6_prefix" ? 128
                                   : name == "fail_limit"  ? UINT32_MAX
                                                           : max_minutes;
      if (!in.count(at + "." + name, node, lowest, highest, *limit)) sound = false;
      continue;
    }
    if (name == "line_end") {
      std::string ends;
      if (!in.text(at + "." + name, node, false, ends)) {
        sound = false;
      } else if (ends == "crlf" || ends == "lf") {
        w.crlf_lines = ends == "crlf";
        // Kept apart from crlf_lines, because "lf" leaves that false just as a missing key does,
        // and the check against journal below must tell the two apart.
        line_end_given = true;
      } else {
        in.problem(node.source(), at + ".line_end: " + in_quotes(ends) +
                                   " is neither \"lf\" (syslog files) nor \"crlf\" (sshd -E)");
        sound = false;
      }
      continue;
    }
    std::string* field = name == "service"       ? &w.service
                         : name == "file"        ? &w.file
                         : name == "journal"     ? &w.journal
                         : name == "journal_dir" ? &w.journal_dir
                                                 : nullptr;
    if (!field) {
      in.problem(key.source(), at + ": unknown key " + in_quotes(name));
      sound = false;
    } else if (!in.text(at + "." + name, node, false, *field)) {
      sound = false;
    }
  }
  if (!sound) return;  // what is missing below may only be what was wrong above
  // Reports without returning, so the checks below can add up: an empty table is told both that it
  // has no service and that it has no source.
  auto complain = [&](const std::string& what) {
    in.problem(table.source(), at + ": " + what);
    sound = false;
  };
  if (w.service.empty()) complain("no service (whose patterns read these lines)");
  if (w.file.empty() && w.journal.empty()) complain("give file or journal, the lines to read");
  if (!w.file.empty() && !w.journal.empty()) complain("give file or journal, not both");
  if (!w.journal_dir.empty() && w.journal.empty()) {
    complain("journal_dir goes with journal, not with file");
  }
  // The journal keeps each entry whole: it has no line ends to choose.
  if (line_end_given && !w.journal.empty()) complain("line_end goes with file, not with journal");
  // journald names the unit in full; a bare "ssh" would match no entry, and silently.
  if (!w.journal.empty() && w.journal.find('.') == std::string::npos) {
    complain("journal: " + in_quotes(w.journal) + " is not a unit name (such as \"" + w.journal +
             ".service\")");
  }
  if (!sound) return;
  // The same lines read twice would count each failure twice.
  for (const auto& earlier : out) {
    if (!w.file.empty() && earlier.file == w.file) {
      complain(in_quotes(w.file) + " is watched already, at " + earlier.origin);
      return;
    }
    // The directory is part of what makes a journal source the same: one unit may be watched in
    // two journal_dir values, while two watches without one both mean the system journal and
    // clash.
    if (!w.journal.empty() && earlier.journal == w.journal &&
        earlier.journal_dir == w.journal_dir) {
      complain("the journal of " + in_quotes(w.journal) + " is watched already, at " +
               earlier.origin);
      return;
    }
  }
  out.push_back(std::move(w));
}

namespace {

// Appends the good patterns even when others fail; the false returned makes read_service() drop
// them all. Only the presence of <HOST> is looked at here, not whether the text is a valid regular
// expression.
bool read_patterns(fields::reader& in, const std::string& name, const toml::node& node,
                 std::vector<std::string>& out) {
  const auto* patterns = node.as_array();
  if (!patterns) {
    in.wrong_type(name, node, "an array of regular expressions");
    return false;
  }
  bool sound = true;
  for (std::size_t i = 0; i < patterns->size(); ++i) {
    const toml::node& item = *patterns->get(i);
    // Counted from 0: the third pattern's name ends in "patterns[2]".
    const std::string at = name + "[" + std::to_string(i) + "]";
    std::string text;
    if (!in.text(at, item, false, text)) {
      sound = false;
    } else if (text.find("<HOST>") == std::string::npos) {
      in.problem(item.source(),
              at + ": no <HOST> in " + in_quotes(text) + " to say where the address is");
      sound = false;
    } else {
      out.push_back(std::move(text));
    }
  }
  return sound;
}

}  // namespace

void read_service(fields::reader& in, const std::string& at, const toml::table& table,
                std::vector<service>& out) {
  service s;
  s.origin = in.place(table.source());
  bool sound = true;
  bool has_patterns = false;
  for (auto&& [key, node] : table) {
    const std::string name(key.str());
    if (name == "name") {
      // The read stands before "&& sound" so that it still runs, and still reports, after an
      // earlier key has failed; the other way round it would be skipped.
      sound = in.text(at + ".name", node, false, s.name) && sound;
    } else if (name == "patterns") {
      has_patterns = true;
      sound = read_patterns(in, at + ".patterns", node, s.patterns) && sound;
    } else {
      in.problem(key.source(), at + ": unknown key " + in_quotes(name));
      sound = false;
    }
  }
  if (!sound) return;
  if (s.name.empty()) {
    in.problem(table.source(), at + ": no name (what a [[watch]] calls it by)");
    return;
  }
  // An empty array passes read_patterns() as sound, since it has no item to fault, and is stopped
  // here.
  if (!has_patterns || s.patterns.empty()) {
    in.problem(table.source(), at + ": no patterns (regular expressions with <HOST>)");
    return;
  }
  // Watches refer to a service by its name alone, so a second one of the same name would leave
  // unclear whose patterns are meant.
  for (const auto& earlier : out) {
    if (earlier.name == s.name) {
      in.problem(table.source(), at + ": a service named " + in_quotes(s.name) +
                                  " is defined already, at " + earlier.origin);
      return;
    }
  }
  out.push_back(std::move(s));
}

}  // namespace quorvan::watches
