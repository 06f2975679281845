// Reading the firewall's keys of the configuration file (options.hpp). Apart from options.hpp so
// that only the configuration reader pulls in toml++. Plain functions; any thread may call them.
#ifndef THORNWALL_DAEMON_SINKS_OPTIONS_KEYS_HPP
#define THORNWALL_DAEMON_SINKS_OPTIONS_KEYS_HPP

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "fields/fields.hpp"
#include "sinks/options.hpp"

namespace quorvan::sinks {

// True when name is one of the firewall's keys (firewall, forward, early_drop): its value is
// read into out, and a value of the wrong type or out of range is a problem told to in. False,
// with nothing read, for any other key.
bool read_key(fields::reader& in, const std::string& name, const toml::node& node,
              options& out);

// The problems of the keys together, once every key is read: early_drop = true without
// firewall = "nftables".
void finish(const options& o, std::vector<std::string>& problems);

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_OPTIONS_KEYS_HPP
