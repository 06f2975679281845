// What the host says of the watches: can each watched file, its directory and each journal be
// read, and is each watched service known. Opens each once and closes it again; runs with the
// caller's own rights, so call it as the user the daemon runs as. Any thread may call it.
#ifndef THORNWALL_DAEMON_WATCHES_CHECK_HPP
#define THORNWALL_DAEMON_WATCHES_CHECK_HPP

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "watches/options.hpp"

namespace quorvan::watches {

// A problem means the daemon could not do what it is told (a watched file or its directory that
// exists but cannot be read, a journal that cannot be opened or holds no journal files, a
// service neither built in nor configured); a note is worth saying but no fault (a watched file
// that does not exist yet, and will be waited for). builtin_service tells whether the daemon
// has patterns of its own for a service name.
void check(const std::vector<watch>& watches, const std::vector<service>& services,
           const std::function<bool(std::string_view)>& builtin_service,
           std::vector<std::string>& problems, std::vector<std::string>& notes);

}  // namespace quorvan::watches

#endif  // THORNWALL_DAEMON_WATCHES_CHECK_HPP
