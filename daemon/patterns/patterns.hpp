// The daemon's patterns: a log line in, an address (or nothing) out. This header is the part's
// front door: it frames raw lines (frame.hpp), names the services whose lines can be read (the
// built-in "sshd" (sshd.hpp) and the tables of services.hpp, and those the configuration defines with its own regular expressions) and
// makes a recogniser of one for each source (recogniser.hpp).
// Plain functions without shared state; any thread may call them. What they return belongs to
// the caller: a recogniser to one source's thread.
#ifndef THORNWALL_DAEMON_PATTERNS_PATTERNS_HPP
#define THORNWALL_DAEMON_PATTERNS_PATTERNS_HPP

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "patterns/frame.hpp"
#include "patterns/recogniser.hpp"
#include "patterns/stamp.hpp"

namespace quorvan::patterns {

// True for a service the daemon knows without configuration ("sshd", "nginx-auth", ...).
bool is_builtin(std::string_view name);

// The built-in services' names, for messages.
std::vector<std::string> builtin_names();

// Every built-in service for --services: a line with its name and what it counts, then indented
// where Debian 12 keeps its lines and each pattern that counts (or reads a line that another
// counts) with its id, what it counts and a real line of the server's.
std::vector<std::string> describe_builtins();

// A fresh recogniser of the service called name, for one source: a [[service]] of services by
// that name (an admin's own patterns win over a built-in service of the same name), else a
// built-in one. Null when there is none, with each problem appended to problems ("unknown
// service web", "service web: pattern 2: missing <HOST>").
std::unique_ptr<recogniser> make_recogniser(std::string_view name,
                                            const std::vector<config::service>& services,
                                            std::vector<std::string>& problems);

// What the service called name counts, a line per pattern, for --check; empty when there is no
// such service or its patterns do not compile.
std::vector<std::string> describe(std::string_view name,
                                  const std::vector<config::service>& services);

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_PATTERNS_HPP
