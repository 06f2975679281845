#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "blocklists/table.hpp"
#include "share/table.hpp"
#include "sinks/names.hpp"

namespace quorvan::config {
namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The type of a value as a message names it: "a string", "an integer".
std::string kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Turns a parsed document into settings, gathering every problem rather than stopping at the
// first, so that one run of --check shows all there is to fix.
class reader {
 public:
  explicit reader(const std::string& origin) : origin_(origin) {}

  loaded read(const toml::table& top) {
    settings out;
    toml::source_region blocklist_at{};
    for (auto&& [key, node] : top) {
      const std::string name(key.str());
      if (name == "ban_minutes") {
        read_count(name, node, 1, max_minutes, out.ban_minutes);
      } else if (name == "window_minutes") {
        read_count(name, node, 1, max_minutes, out.window_minutes);
      } else if (name == "fail_limit") {
        read_count(name, node, 1, UINT32_MAX, out.fail_limit);
      } else if (name == "ban_list") {
        read_text(name, node, false, out.ban_list);
      } else if (name == "state_dir") {
        read_text(name, node, false, out.state_dir);
      } else if (name == "control_socket") {
        read_text(name, node, false, out.control_socket);
      } else if (name == "control_group") {
        read_text(name, node, true, out.control_group);
      } else if (name == "ban_growth") {
        read_number(name, node, 1, 1000, out.ban_growth);
      } else if (name == "ban_max_minutes") {
        read_count(name, node, 1, max_minutes, out.ban_max_minutes);
      } else if (name == "offence_memory_days") {
        read_count(name, node, 0, 3650, out.offence_memory_days);
      } else if (name == "ipv4_prefix") {
        read_count(name, node, address::widest_v4_ban, 32, out.ipv4_prefix);
      } else if (name == "ipv6_prefix") {
        read_count(name, node, address::widest_v6_ban, 128, out.ipv6_prefix);
      } else if (name == "firewall") {
        read_text(name, node, false, out.firewall);
        if (!sinks::is_firewall_name(out.firewall)) {
          problem(node.source(), "firewall must be \"ufw\" or \"nftables\", not " +
                                     in_quotes(out.firewall));
        }
      } else if (name == "whitelist") {
        read_whitelist(node, out);
      } else if (name == "watch") {
        for_each_table(name, node, [&](const std::string& at, const toml::table& t) {
          read_watch(at, t, out.watches);
        });
      } else if (name == "service") {
        for_each_table(name, node, [&](const std::string& at, const toml::table& t) {
          read_service(at, t, out.services);
        });
      } else if (name == "share") {
        if (const auto* table = node.as_table()) {
          out.share = share::parse(*table, origin_, problems_);
        } else {
          wrong_type(name, node, "a table ([share])");
        }
      } else if (name == "blocklist") {
        out.blocklists = blocklists::parse(node, origin_, problems_);
        blocklist_at = node.source();
      } else {
        problem(key.source(), "unknown key " + in_quotes(name));
      }
    }
    // ufw keeps a rule per address, which no list of a million could be.
    if (!out.blocklists.empty() && out.firewall != "nftables") {
      problem(blocklist_at, "blocklist: needs firewall = \"nftables\" (ufw cannot hold such lists)");
    }
    loaded result;
    result.problems = std::move(problems_);
    if (result.problems.empty()) result.value = std::move(out);
    return result;
  }

 private:
  // "PATH:LINE" where the document gives a line, else "PATH".
  std::string place(const toml::source_region& at) const {
    return at.begin.line == 0 ? origin_ : origin_ + ":" + std::to_string(at.begin.line);
  }

  void problem(const toml::source_region& at, const std::string& what) {
    problems_.push_back(place(at) + ": " + what);
  }

  void wrong_type(const std::string& name, const toml::node& node, const char* expected) {
    problem(node.source(), name + ": expected " + expected + ", got " + kind_of(node));
  }

  template <class T>
  void read_count(const std::string& name, const toml::node& node, std::int64_t lowest,
                  std::int64_t highest, T& out) {
    const auto* value = node.as_integer();
    if (!value) return wrong_type(name, node, "an integer");
    const std::int64_t n = value->get();
    if (n < lowest || n > highest) {
      problem(node.source(), name + ": must be from " + std::to_string(lowest) + " to " +
                                 std::to_string(highest) + ", got " + std::to_string(n));
      return;
    }
    out = static_cast<T>(n);
  }

  void read_number(const std::string& name, const toml::node& node, double lowest,
                   double highest, double& out) {
    const auto v = node.value<double>();  // an integer is a number too
    if (!v || !(node.is_floating_point() || node.is_integer())) {
      return wrong_type(name, node, "a number");
    }
    if (!(*v >= lowest && *v <= highest)) {
      problem(node.source(), name + ": must be from " + std::to_string(static_cast<int>(lowest)) +
                                 " to " + std::to_string(static_cast<int>(highest)) + ", got " +
                                 std::to_string(*v));
      return;
    }
    out = *v;
  }

  // Returns whether the node was a string of the wanted kind; out is set only then.
  bool read_text(const std::string& name, const toml::node& node, bool may_be_empty,
                 std::string& out) {
    const auto* value = node.as_string();
    if (!value) {
      wrong_type(name, node, "a string");
      return false;
    }
    if (!may_be_empty && value->get().empty()) {
      problem(node.source(), name + ": must not be empty");
      return false;
    }
    out = value->get();
    return true;
  }

  void read_whitelist(const toml::node& node, settings& out) {
    const auto* entries = node.as_array();
    if (!entries) return wrong_type("whitelist", node, "an array of addresses and prefixes");
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const toml::node& entry = *entries->get(i);
      const std::string name = "whitelist[" + std::to_string(i) + "]";
      std::string text;
      if (!read_text(name, entry, true, text)) continue;
      if (auto why = out.white.add(text)) {
        problem(entry.source(), name + ": " + *why);
        continue;
      }
      out.whitelist.push_back(std::move(text));
    }
  }

  // Calls each(name, table) for each table of an array of tables ([[name]] sections, or an
  // array of inline tables).
  template <class F>
  void for_each_table(const std::string& name, const toml::node& node, F each) {
    const auto* tables = node.as_array();
    if (!tables) return wrong_type(name, node, ("an array of tables ([[" + name + "]])").c_str());
    for (std::size_t i = 0; i < tables->size(); ++i) {
      const toml::node& item = *tables->get(i);
      const std::string at = name + "[" + std::to_string(i) + "]";
      if (const auto* table = item.as_table()) {
        each(at, *table);
      } else {
        wrong_type(at, item, "a table");
      }
    }
  }

  void read_watch(const std::string& at, const toml::table& table, std::vector<watch>& out) {
    watch w;
    w.origin = place(table.source());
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
      if (limit) {
        const std::int64_t lowest = name == "ipv4_prefix"   ? address::widest_v4_ban
                                    : name == "ipv6_prefix" ? address::widest_v6_ban
                                                            : 1;
        const std::int64_t highest = name == "ipv4_prefix"   ? 32
                                     : name == "ipv6_prefix" ? 128
                                     : name == "fail_limit"  ? UINT32_MAX
                                                             : max_minutes;
        const std::size_t before = problems_.size();
        read_count(at + "." + name, node, lowest, highest, *limit);
        if (problems_.size() != before) sound = false;
        continue;
      }
      if (name == "line_end") {
        std::string ends;
        if (!read_text(at + "." + name, node, false, ends)) {
          sound = false;
        } else if (ends == "crlf" || ends == "lf") {
          w.crlf_lines = ends == "crlf";
          line_end_given = true;
        } else {
          problem(node.source(), at + ".line_end: " + in_quotes(ends) +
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
        problem(key.source(), at + ": unknown key " + in_quotes(name));
        sound = false;
      } else if (!read_text(at + "." + name, node, false, *field)) {
        sound = false;
      }
    }
    if (!sound) return;  // what is missing below may only be what was wrong above
    auto complain = [&](const std::string& what) {
      problem(table.source(), at + ": " + what);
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
      if (!w.journal.empty() && earlier.journal == w.journal &&
          earlier.journal_dir == w.journal_dir) {
        complain("the journal of " + in_quotes(w.journal) + " is watched already, at " +
                 earlier.origin);
        return;
      }
    }
    out.push_back(std::move(w));
  }

  void read_service(const std::string& at, const toml::table& table, std::vector<service>& out) {
    service s;
    s.origin = place(table.source());
    bool sound = true;
    bool has_patterns = false;
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      if (name == "name") {
        sound = read_text(at + ".name", node, false, s.name) && sound;
      } else if (name == "patterns") {
        has_patterns = true;
        sound = read_patterns(at + ".patterns", node, s.patterns) && sound;
      } else {
        problem(key.source(), at + ": unknown key " + in_quotes(name));
        sound = false;
      }
    }
    if (!sound) return;
    if (s.name.empty()) {
      problem(table.source(), at + ": no name (what a [[watch]] calls it by)");
      return;
    }
    if (!has_patterns || s.patterns.empty()) {
      problem(table.source(), at + ": no patterns (regular expressions with <HOST>)");
      return;
    }
    for (const auto& earlier : out) {
      if (earlier.name == s.name) {
        problem(table.source(), at + ": a service named " + in_quotes(s.name) +
                                    " is defined already, at " + earlier.origin);
        return;
      }
    }
    out.push_back(std::move(s));
  }

  bool read_patterns(const std::string& name, const toml::node& node,
                     std::vector<std::string>& out) {
    const auto* patterns = node.as_array();
    if (!patterns) {
      wrong_type(name, node, "an array of regular expressions");
      return false;
    }
    bool sound = true;
    for (std::size_t i = 0; i < patterns->size(); ++i) {
      const toml::node& item = *patterns->get(i);
      const std::string at = name + "[" + std::to_string(i) + "]";
      std::string text;
      if (!read_text(at, item, false, text)) {
        sound = false;
      } else if (text.find("<HOST>") == std::string::npos) {
        problem(item.source(),
                at + ": no <HOST> in " + in_quotes(text) + " to say where the address is");
        sound = false;
      } else {
        out.push_back(std::move(text));
      }
    }
    return sound;
  }

  const std::string& origin_;
  std::vector<std::string> problems_;
};

// --- the host -----------------------------------------------------------------------------------

std::string error_text(int error) { return std::strerror(error); }

// Opens path read-only and closes it again: 0 when that worked, else the errno.
int try_open(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::string directory_of(const std::string& file) {
  const std::string parent = std::filesystem::path(file).parent_path().string();
  return parent.empty() ? "." : parent;
}

void check_file(const watch& w, const std::string& at, report& out) {
  const std::string dir = directory_of(w.file);
  struct stat st {};
  if (::stat(w.file.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      out.problems.push_back(at + ": cannot reach " + w.file + ": " + error_text(error));
      return;
    }
    // It will be waited for, which takes reading its directory once that exists.
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
      if (errno != ENOENT) {
        out.problems.push_back(at + ": cannot reach " + dir + ": " + error_text(errno));
      } else {
        out.notes.push_back(at + ": " + w.file + " does not exist yet, nor does " + dir +
                            "; it will be followed when it appears");
      }
      return;
    }
    if (const int dir_error = try_open(dir, O_DIRECTORY)) {
      out.problems.push_back(at + ": cannot read the directory " + dir + " (to wait for " + w.file +
                             "): " + error_text(dir_error));
      return;
    }
    out.notes.push_back(at + ": " + w.file + " does not exist yet; it will be followed when it " +
                        "appears");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    out.problems.push_back(at + ": " + w.file + " is a directory, not a log file");
    return;
  }
  if (const int error = try_open(w.file, 0)) {
    out.problems.push_back(at + ": cannot read " + w.file + ": " + error_text(error));
  }
  // Rotation is seen in the directory: a file renamed away and a new one created in its place.
  if (const int error = try_open(dir, O_DIRECTORY)) {
    out.problems.push_back(at + ": cannot read the directory " + dir + " (to follow " + w.file +
                           " through rotation): " + error_text(error));
  }
}

void check_journal(const watch& w, const std::string& at, report& out) {
  sd_journal* journal = nullptr;
  int r = 0;
  if (!w.journal_dir.empty()) {
    // sd-journal takes a directory it cannot read for an empty one; say why instead.
    if (const int error = try_open(w.journal_dir, O_DIRECTORY)) {
      out.problems.push_back(at + ": cannot read the journal directory " + w.journal_dir + ": " +
                             error_text(error));
      return;
    }
    r = ::sd_journal_open_directory(&journal, w.journal_dir.c_str(), 0);
  } else {
    r = ::sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
  }
  const std::string which =
      w.journal_dir.empty() ? std::string("the system journal") : "the journal in " + w.journal_dir;
  if (r < 0) {
    out.problems.push_back(at + ": cannot open " + which + ": " + error_text(-r));
    return;
  }
  // Files it may not open are left out without a word; none opened means nothing to read.
  std::uint64_t bytes = 0;
  r = ::sd_journal_get_usage(journal, &bytes);
  ::sd_journal_close(journal);
  if (r < 0) {
    out.problems.push_back(at + ": cannot read " + which + ": " + error_text(-r));
  } else if (bytes == 0) {
    out.problems.push_back(at + ": no journal files can be read in " +
                           (w.journal_dir.empty()
                                ? std::string("the system journal (is journald keeping one, and "
                                              "may this user read it: group systemd-journal?)")
                                : w.journal_dir));
  }
}

}  // namespace

loaded parse(std::string_view text, const std::string& origin) {
  toml::table top;
  try {
    top = toml::parse(text, origin);
  } catch (const toml::parse_error& e) {
    loaded failed;
    const auto line = e.source().begin.line;
    failed.problems.push_back((line == 0 ? origin : origin + ":" + std::to_string(line)) + ": " +
                              std::string(e.description()));
    return failed;
  }
  return reader(origin).read(top);
}

loaded load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  std::string text;
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    ::close(fd);
  }
  if (error != 0) {
    loaded failed;
    failed.problems.push_back(path + ": cannot read: " + error_text(error));
    return failed;
  }
  return parse(text, path);
}

report check_host(const settings& config,
                  const std::function<bool(std::string_view)>& builtin_service) {
  report out;
  for (std::size_t i = 0; i < config.watches.size(); ++i) {
    const watch& w = config.watches[i];
    const std::string at =
        (w.origin.empty() ? std::string() : w.origin + ": ") + "watch[" + std::to_string(i) + "]";
    bool configured = false;
    for (const auto& s : config.services) configured = configured || s.name == w.service;
    if (!configured && !builtin_service(w.service)) {
      out.problems.push_back(at + ": unknown service " + in_quotes(w.service) +
                             " (neither built in nor a [[service]])");
    }
    if (!w.file.empty()) check_file(w, at, out);
    if (!w.journal.empty()) check_journal(w, at, out);
  }
  if (config.share) {
    for (auto& p : share::check(*config.share)) out.problems.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorvan::config
