// thornwallctl: asks the running thornwalld, over its control socket, what it holds, and to ban,
// unban or forget an address. Exit status: 0 done, 1 refused or failed, 2 usage, 3 no daemon.
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "ask.hpp"
#include "control/protocol.hpp"
#include "render.hpp"

namespace {

using quorvan::control::ban_row;
using quorvan::control::command;
using quorvan::control::status_info;

constexpr const char* default_socket = "/run/thornwall/control.sock";
constexpr const char* default_config = "/etc/thornwall/thornwall.toml";

// Unscoped on purpose of use: main returns these values directly as its int. Scripts may depend on
// the numbers, which the help text repeats.
enum exit_status { done = 0, refused = 1, usage_error = 2, no_daemon = 3 };

// The default paths and exit statuses are spelled out here by hand; change them together with the
// constants and the enum above.
constexpr const char* usage_text =
    "usage: thornwallctl [--socket PATH | --config PATH] [--json] COMMAND\n"
    "\n"
    "commands:\n"
    "  status          sources watched, lines read, failures tracked, bans in force\n"
    "  list            each ban: address, banned at, lifts at\n"
    "  metrics         the daemon's figures in the Prometheus text format\n"
    "  ban ADDR        ban ADDR now\n"
    "  unban [--everywhere] ADDR\n"
    "                  lift every ban of ADDR now; --everywhere: on every host\n"
    "                  of the fleet too\n"
    "  forget ADDR     drop the failures counted against ADDR\n"
    "  fleet release HOST\n"
    "                  apply the bans of HOST again after it was held for\n"
    "                  sending too many\n"
    "\n"
    "options:\n"
    "  --socket PATH   the daemon's control socket (default: control_socket of the\n"
    "                  configuration, else /run/thornwall/control.sock)\n"
    "  --config PATH   read control_socket from this configuration file\n"
    "                  (default: /etc/thornwall/thornwall.toml when it is readable)\n"
    "  --json          print the daemon's answer as one JSON document\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "exit status: 0 done, 1 refused or failed, 2 usage error, 3 no daemon answers\n";

// Returns the exit status, so that main can report and leave in one statement.
int usage(const std::string& problem) {
  std::cerr << "thornwallctl: " << problem << "\nTry 'thornwallctl --help'.\n";
  return usage_error;
}

// The command line as read, before any check of how its parts fit together. socket and config stay
// empty unless given, which lets main reject the pair and tell a named configuration from the
// default one.
struct options {
  std::optional<std::string> socket;
  std::optional<std::string> config;
  bool json = false;
  bool everywhere = false;
  std::vector<std::string> words;
};

// The control_socket key of a configuration file; empty when the file has none. Only that key:
// the daemon checks the rest (thornwalld --check).
std::optional<std::string> socket_of(const std::string& file, std::string& error) {
  // Three results: a path, an empty string when the key is absent, or nullopt with error set when
  // the file cannot be used.
  toml::table config;
  try {
    config = toml::parse_file(file);
  } catch (const toml::parse_error& e) {
    const auto line = e.source().begin.line;
    error = file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
            std::string(e.description());
    return std::nullopt;
  }
  auto value = config["control_socket"];
  if (!value) return std::string();
  // Without this check a number would fall through to value_or below and come back as an empty
  // string, as if the key were absent.
  if (!value.is_string()) {
    error = file + ": control_socket must be a string";
    return std::nullopt;
  }
  return value.value_or(std::string());
}

// The confirmation for commands that change something; main prints status, list and metrics
// itself. A release is confirmed by its host, so address is unused there.
std::string say(const quorvan::control::request& asked, const std::string& address) {
  switch (asked.what) {
    case command::ban:
      return "banned " + address + "\n";
    case command::unban:
      return "unbanned " + address + (asked.everywhere ? " here and on every host\n" : "\n");
    case command::forget:
      return "forgot the failures of " + address + "\n";
    case command::release:
      return "released " + asked.host + ": its bans are applied again\n";
    default:
      return "";
  }
}

}  // namespace

// Works in stages, each leaving early on failure: read the arguments, check the command and its
// words, find the socket, ask the daemon, print the reply. Every usage check comes before the
// daemon is contacted.
int main(int argc, char** argv) {
  options opt;
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An empty argument and a lone "-" count as words, as does everything after "--".
    if (only_words || arg.size() < 2 || arg[0] != '-') {
      opt.words.push_back(arg);
      continue;
    }
    // Takes "--name=value" or the argument after the name, moving i past the latter, whatever it
    // starts with. False when there is no value or an empty one, as in "--socket=".
    auto value_of = [&](const std::string& name, std::optional<std::string>& into) {
      if (arg.rfind(name + "=", 0) == 0) {
        into = arg.substr(name.size() + 1);
      } else if (i + 1 < argc) {
        into = argv[++i];
      } else {
        return false;
      }
      return !into->empty();
    };
    if (arg == "--") {
      only_words = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << usage_text;
      return done;
    } else if (arg == "--version") {
      std::cout << "thornwallctl " << THORNWALL_VERSION_TEXT << "\n";
      return done;
    } else if (arg == "--json") {
      opt.json = true;
    } else if (arg == "--everywhere") {
      // Only noted here: the command may come later on the line, so whether the option suits it is
      // checked after the loop.
      opt.everywhere = true;
    } else if (arg == "--socket" || arg.rfind("--socket=", 0) == 0) {
      if (!value_of("--socket", opt.socket)) return usage("--socket needs a path");
    } else if (arg == "--config" || arg.rfind("--config=", 0) == 0) {
      if (!value_of("--config", opt.config)) return usage("--config needs a path");
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (opt.words.empty()) return usage("no command given");
  // "fleet release HOST" is the one command of two words; "release" alone is no command.
  std::optional<command> what;
  if (opt.words[0] == "fleet") {
    if (opt.words.size() < 2 || opt.words[1] != "release") return usage("fleet release HOST");
    // Dropping "fleet" leaves "release HOST", the same layout as "ban ADDR", so the checks below
    // serve both.
    opt.words.erase(opt.words.begin());
    what = command::release;
  } else if (opt.words[0] != "release") {
    what = quorvan::control::command_named(opt.words[0]);
  }
  if (!what) return usage("unknown command " + opt.words[0]);
  const bool takes_word = quorvan::control::takes_address(*what) || *what == command::release;
  // Counts the command itself: 2 for "ban ADDR", 1 for "status". That makes words[wanted] the
  // first surplus word: "status now" fails with "unexpected now".
  const std::size_t wanted = takes_word ? 2 : 1;
  if (opt.words.size() < wanted) {
    return usage(opt.words[0] + (*what == command::release ? " needs a host" : " needs an address"));
  }
  if (opt.words.size() > wanted) return usage("unexpected " + opt.words[wanted]);
  if (opt.everywhere && *what != command::unban) return usage("--everywhere is for unban");
  if (opt.socket && opt.config) return usage("--socket and --config exclude each other");

  std::string path = default_socket;
  if (opt.socket) {
    path = *opt.socket;
  } else {
    // The default configuration is read only when it is there to read; one named on the
    // command line must be readable.
    std::string error;
    auto from_file = socket_of(opt.config.value_or(default_config), error);
    // Only a file named with --config ends the program here. If the default one gives nothing,
    // path keeps default_socket.
    if (opt.config && !from_file) {
      std::cerr << "thornwallctl: " << error << "\n";
      return usage_error;
    }
    if (from_file && !from_file->empty()) path = *from_file;
  }

  quorvan::control::request asked;
  asked.what = *what;
  asked.everywhere = opt.everywhere;
  // A release names a host, not an address, so its word goes into a different field of the
  // request.
  if (*what == command::release) {
    asked.host = opt.words[1];
  } else if (wanted == 2) {
    asked.address = opt.words[1];
  }
  auto got = quorvan::cli::ask(path, asked, std::chrono::seconds(60));
  if (got.what != quorvan::cli::answer::outcome::replied) {
    std::cerr << "thornwallctl: " << got.error << "\n";
    // Only a missing daemon gets status 3; any other failure to obtain a reply counts as 1.
    return got.what == quorvan::cli::answer::outcome::no_daemon ? no_daemon : refused;
  }
  const auto& r = got.reply;
  // Printed before ok is looked at, so a refusal also reaches standard output as JSON, while its
  // message goes to standard error and the status is 1.
  if (opt.json) std::cout << quorvan::control::to_json(r) << "\n";
  if (!r.ok) {
    const std::string& word = *what == command::release ? asked.host : asked.address;
    // Commands with an argument put it before the error; for the others there is no word to show.
    std::cerr << "thornwallctl: " << (wanted == 2 ? word + ": " : std::string())
              << r.error << "\n";
    return refused;
  }
  if (opt.json) return done;
  // Read once after the reply came, so that all spans in the output are measured from the same
  // moment.
  const std::time_t now = std::time(nullptr);
  switch (asked.what) {
    case command::status:
      // A reply without the expected part is shown as an empty one: a list without bans prints "no
      // bans in force".
      std::cout << quorvan::cli::render_status(r.status.value_or(status_info{}), now);
      break;
    case command::list:
      std::cout << quorvan::cli::render_list(r.bans.value_or(std::vector<ban_row>{}), now);
      break;
    case command::metrics:
      std::cout << r.metrics.value_or(std::string());
      break;
    default:
      // The address as the daemon gave it back is preferred; the one typed is used only if the
      // reply has none.
      std::cout << say(asked, r.address.empty() ? asked.address : r.address);
  }
  return done;
}
