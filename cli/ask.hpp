// One exchange with the daemon over its control socket: connect, send one request line, read
// one reply line. thornwallctl learns everything it shows this way; it never opens the ban list.
// No state; any thread may call it.
#ifndef THORNWALL_CLI_ASK_HPP
#define THORNWALL_CLI_ASK_HPP

#include <chrono>
#include <string>

#include "control/protocol.hpp"

namespace quorvan::cli {

struct answer {
  enum class outcome {
    replied,    // the daemon answered: see reply (its ok says whether it did what was asked)
    no_daemon,  // nothing listens at the path, or it never replied; error says which
    failed,     // the daemon could not be reached for another cause (e.g. the socket's mode)
  };
  outcome what = outcome::replied;
  control::reply reply;
  std::string error;  // not replied: one line, e.g. "no daemon answers at PATH: Connection refused"
};

// Sends r to the daemon at path and waits up to timeout for the reply.
answer ask(const std::string& path, const control::request& r, std::chrono::seconds timeout);

}  // namespace quorvan::cli

#endif  // THORNWALL_CLI_ASK_HPP
