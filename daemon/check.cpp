// thornwalld --check: what the daemon would do with a configuration, and what stops it.
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/policy.hpp"
#include "patterns/patterns.hpp"
#include "sinks/docker_host.hpp"
#include "sinks/registry.hpp"
#include "sources/sources.hpp"
#include "lifecycle.hpp"

namespace quorvan {

namespace {

// Puts ", " before an item only once out holds text, so {"a", "b"} gives "a, b". An empty list
// comes back as "(none)", which keeps the printed line from ending in nothing.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "(none)" : out;
}

}  // namespace

// Prints the settings as they would apply, while problems pile up to be printed last, so one
// failing part does not hide the others. Returns 1 when there is at least one problem, else 0;
// notes alone do not change the result.
int check_configuration(const std::string& config_path) {
  config::loaded loaded = config::load(config_path);
  std::vector<std::string> problems = loaded.problems;
  std::vector<std::string> notes;
  // The value is empty when loading found a problem: there are then no settings to describe or to
  // hold against the host, and only the loading problems are printed.
  if (loaded.value) {
    const config::settings& s = *loaded.value;
    std::printf("configuration %s\n", config_path.c_str());
    std::printf("bans after %u failures within %u min, for %u min\n", s.fail_limit,
                s.window_minutes, s.ban_minutes);
    std::printf("ban list %s, state in %s, control socket %s\n", s.ban_list.c_str(),
                s.state_dir.c_str(), s.control.socket.c_str());
    if (const sinks::firewall_kind* kind = sinks::firewall_named(s.firewall.kind)) {
      // early_drop is tested first, so it decides the text whatever forwards() says. The
      // std::string temporaries live until printf returns, which keeps their c_str() pointers
      // valid.
      std::printf("firewall %s: %s; bans drop %s\n", std::string(kind->name).c_str(),
                  std::string(kind->summary).c_str(),
                  s.firewall.early_drop ? "incoming and forwarded traffic, before connection tracking (early_drop)"
                  : s.firewall.forwards() ? "incoming and forwarded traffic (forward)"
                                          : "incoming traffic only (forward = false)");
      // A firewall that refuses access is recorded and the summary goes on, so the remaining
      // settings are still shown.
      if (const sinks::outcome may = kind->access(); !may.ok) {
        problems.push_back("firewall = \"" + s.firewall.kind + "\": " + may.cause);
      }
    }
    std::printf("whitelist: %s\n", joined(s.allow.written).c_str());
    if (!s.allow.dns_servers.empty()) {
      std::printf("names asked of %s\n", joined(s.allow.dns_servers).c_str());
    }
    if (s.share) {
      const std::string where = s.share->redis
                                    ? s.share->redis->text()
                                    : "the sentinels' master " + s.share->sentinel_master;
      std::printf("share bans through Redis at %s as %s (%s%s%s)\n", where.c_str(),
                  s.share->host_name.c_str(), s.share->publish ? "publish" : "",
                  s.share->publish && s.share->receive ? ", " : "",
                  s.share->receive ? "receive" : "");
      std::printf("entries %s\n", s.share->key_file.empty()
                                       ? "unsigned"
                                       : ("signed with the key in " + s.share->key_file).c_str());
      if (s.share->count_failures) {
        std::printf("fleet count: bans after %u failures across the fleet within %u min, for %u "
                    "min\n",
                    s.share->fleet_fail_limit, s.share->fleet_window_minutes,
                    s.share->fleet_ban_minutes);
      }
      for (const auto& w : share::warnings(*s.share)) std::printf("warning: %s\n", w.c_str());
    }
    // A growth of 1 keeps every ban the same length, so nothing is printed. With ban_minutes 60
    // and growth 2 the bans run 60, 120, 240 minutes up to the cap; a cap of 0 means the longest
    // allowed, so max_minutes is printed instead.
    if (s.ban_growth != 1) {
      std::printf("repeat offenders: each ban x%g of the one before, at most %u min, offences "
                  "remembered %u days\n",
                  s.ban_growth,
                  s.ban_max_minutes ? s.ban_max_minutes
                                    : static_cast<unsigned>(config::max_minutes),
                  s.offence_memory_days);
    }
    for (const auto& w : s.watches) {
      const std::string what = w.file.empty()
                                   ? sources::journal_watch_description(w.journal) +
                                         (w.journal_dir.empty() ? "" : " in " + w.journal_dir)
                                   : "file " + w.file +
                                         (w.crlf_lines ? " (lines end in \\r\\n, as sshd -E "
                                                         "writes them)"
                                                       : "");
      std::printf("watch %s for %s\n", what.c_str(), w.service.c_str());
      // A limit the watch leaves at 0 comes from the top level, and times come back in seconds:
      // window_minutes = 10 gives 600, printed as 600 / 60 = 10.
      const limits l = config::limits_of(s, w);
      std::printf("  counts apart: bans after %u failures within %u min, for %lld min; per /%u "
                  "(IPv4) and /%u (IPv6)\n",
                  l.fail_limit, l.fail_interval / 60, static_cast<long long>(l.ban_duration / 60),
                  config::v4_prefix_of(s, w), config::v6_prefix_of(s, w));
      std::vector<std::string> errors;
      if (patterns::make_recogniser(w.service, s.services, errors)) {
        for (const auto& line : patterns::describe(w.service, s.services)) {
          std::printf("  %s\n", line.c_str());
        }
      }
      // An unknown service is one of the host checks below; say it once.
      for (auto& e : errors) {
        // rfind from position 0 can match only at the start, so this is a prefix test. It depends
        // on the message's wording: were that to change, an unknown service would be reported
        // twice.
        if (e.rfind("unknown service", 0) != 0) problems.push_back(w.origin + ": " + e);
      }
    }
    config::report host = config::check_host(s, patterns::is_builtin);
    problems.insert(problems.end(), host.problems.begin(), host.problems.end());
    notes = host.notes;
    if (s.firewall.kind == "ufw") {
      if (std::string docker = sinks::docker_bypasses_ufw(); !docker.empty()) notes.push_back(docker);
    }
  }
  // Notes join the summary on standard output; problems go to standard error, so a caller can
  // separate the two.
  for (const auto& note : notes) std::printf("note: %s\n", note.c_str());
  for (const auto& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
  if (!problems.empty()) {
    std::fprintf(stderr, "%s: %zu problem%s\n", config_path.c_str(), problems.size(),
                 problems.size() == 1 ? "" : "s");
    return 1;
  }
  std::printf("configuration is sound\n");
  return 0;
}

}  // namespace quorvan
