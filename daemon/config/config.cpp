/*
 * Turns configuration text into settings in one pass and, as a separate step, asks the host about
 * the result. load reads the whole file and hands it to parse, which builds a TOML table and gives
 * it to a reader; the reader sends each top-level key to the code that owns it. The parts add to
 * one list of problems, and settings are handed out only if that list stays empty. check_host
 * takes settings already built and merges what the parts report.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "allow/table.hpp"
#include "blocklists/table.hpp"
#include "control/table.hpp"
#include "fields/fields.hpp"
#include "metrics/table.hpp"
#include "share/table.hpp"
#include "sinks/names.hpp"
#include "watches/check.hpp"
#include "watches/table.hpp"
#include "sinks/options_keys.hpp"

namespace quorvan::config {
namespace {

using fields::in_quotes;

// Turns a parsed document into settings, gathering every problem rather than stopping at the
// first, so that one run of --check shows all there is to fix. The keys of the counting and of
// the state are read here; each other part's keys and tables by the part that owns them.
class reader {
 public:
  // in_ holds on to problems_, so problems_ must be declared before it. origin_ is only a
  // reference: the caller's string has to outlive the reader.
  explicit reader(const std::string& origin) : origin_(origin), in_(origin_, problems_) {}

  // Good for one call per reader, as the problems are moved out at the end. A key missing from the
  // document leaves the default from settings in place.
  loaded read(const toml::table& top) {
    settings out;
    toml::source_region blocklist_at{};
    for (auto&& [key, node] : top) {
      const std::string name(key.str());
      if (name == "ban_minutes") {
        in_.count(name, node, 1, max_minutes, out.ban_minutes);
      } else if (name == "window_minutes") {
        in_.count(name, node, 1, max_minutes, out.window_minutes);
      } else if (name == "fail_limit") {
        in_.count(name, node, 1, UINT32_MAX, out.fail_limit);
      } else if (name == "ban_list") {
        in_.text(name, node, false, out.ban_list);
      } else if (name == "state_dir") {
        in_.text(name, node, false, out.state_dir);
      } else if (control::read_key(in_, name, node, out.control)) {
      } else if (name == "ban_growth") {
        // The lower bound of 1 means a repeat ban is never shorter than the one before.
        in_.number(name, node, 1, 1000, out.ban_growth);
      } else if (name == "ban_max_minutes") {
        // Zero is outside the range, so a 0 in the settings can only mean that no cap was given.
        in_.count(name, node, 1, max_minutes, out.ban_max_minutes);
      } else if (name == "offence_memory_days") {
        in_.count(name, node, 0, 3650, out.offence_memory_days);
      } else if (name == "ipv4_prefix") {
        in_.count(name, node, address::widest_v4_ban, 32, out.ipv4_prefix);
      } else if (name == "ipv6_prefix") {
        in_.count(name, node, address::widest_v6_ban, 128, out.ipv6_prefix);
      } else if (sinks::read_key(in_, name, node, out.firewall)) {
        // firewall, forward, early_drop: the firewall's own
      } else if (name == "whitelist") {
        allow::read_whitelist(in_, node, out.allow);
      } else if (name == "dns_servers") {
        allow::read_dns_servers(in_, node, out.allow);
      } else if (name == "watch") {
        in_.each_table(name, node, [&](const std::string& at, const toml::table& t) {
          watches::read_watch(in_, at, t, out.watches);
        });
      } else if (name == "service") {
        in_.each_table(name, node, [&](const std::string& at, const toml::table& t) {
          watches::read_service(in_, at, t, out.services);
        });
      } else if (name == "share") {
        if (const auto* table = node.as_table()) {
          out.share = share::parse(*table, origin_, problems_);
        } else {
          in_.wrong_type(name, node, "a table ([share])");
        }
      } else if (name == "metrics") {
        if (const auto* table = node.as_table()) {
          out.metrics = metrics::parse(*table, origin_, problems_);
        } else {
          in_.wrong_type(name, node, "a table ([metrics])");
        }
      } else if (name == "blocklist") {
        out.blocklists = blocklists::parse(node, origin_, problems_);
        // The place is kept because the check that needs it must wait until the firewall key has
        // been read too.
        blocklist_at = node.source();
      } else {
        in_.problem(key.source(), "unknown key " + in_quotes(name));
      }
    }
    // Runs after the loop, when every firewall key has been seen, whatever their order in the
    // file.
    sinks::finish(out.firewall, problems_);
    // ufw keeps a rule per address, which no list of a million could be.
    if (!out.blocklists.empty() && out.firewall.kind != "nftables") {
      in_.problem(blocklist_at, "blocklist: needs firewall = \"nftables\" (ufw cannot hold such lists)");
    }
    loaded result;
    result.problems = std::move(problems_);
    // Settings with even one problem are withheld, so a caller that finds a value can rely on
    // every check above having passed.
    if (result.problems.empty()) result.value = std::move(out);
    return result;
  }

 private:

  const std::string& origin_;
  std::vector<std::string> problems_;
  fields::reader in_;
};

}  // namespace

// A syntax error yields a single problem, since there is no table to examine further.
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
      // A read may return less than the buffer holds, so the loop runs until 0 marks the end. An
      // interrupted read (EINTR) is tried again; any other error ends the loop.
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // errno is saved here because close may overwrite it. Once error is set, the text read so
        // far is dropped rather than parsed as if it were whole.
        error = errno;
        break;
      }
    }
    ::close(fd);
  }
  if (error != 0) {
    loaded failed;
    failed.problems.push_back(path + ": cannot read: " + std::strerror(error));
    return failed;
  }
  return parse(text, path);
}

// Problems are listed in the order watches, share, whitelist, metrics. share and metrics are asked
// only when their tables were given.
report check_host(const settings& config,
                  const std::function<bool(std::string_view)>& builtin_service) {
  report out;
  watches::check(config.watches, config.services, builtin_service, out.problems, out.notes);
  if (config.share) {
    for (auto& p : share::check(*config.share)) out.problems.push_back(std::move(p));
  }
  allow::check_report allowed = allow::check(config.allow);
  for (auto& p : allowed.problems) out.problems.push_back(std::move(p));
  for (auto& n : allowed.notes) out.notes.push_back(std::move(n));
  if (config.metrics) {
    for (auto& p : metrics::check(*config.metrics)) out.problems.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorvan::config
