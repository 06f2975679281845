// thornwalld --scan: replays whole log files through the daemon's own line reading, patterns and
// whitelist, and the decider's counting rules, timed by the log's own clock, and says which
// addresses would have been banned, when, and for which line. Each file is read and counted as
// the watch that follows it (or the file it is a rotated copy of) would: its service, prefixes
// and limits, its windows apart from the other watches'. Runs no command, writes nothing but the
// report page it is asked for.
#ifndef THORNWALL_DAEMON_SCAN_SCAN_HPP
#define THORNWALL_DAEMON_SCAN_SCAN_HPP

#include <string>
#include <vector>

namespace quorvan {

// Scans files in the order given, with the settings of the configuration at config_path (its
// defaults when that file does not exist). Prints for people, or one JSON document with json.
// 0 when every file was read, 1 when one could not be (the others are still scanned), 2 for a
// configuration with problems. threads: 0 uses the machine's cores to frame and read lines
// (the connections stay on one thread and the counting on the calling one, each in line order);
// 1 does everything on the calling thread; N > 1 has N - 1 threads frame and read lines beside
// those three. The result is the same whatever the number. html: also writes the scan's report
// page there (scan/report.hpp), from the same reading; 1 when it cannot be written.
int run_scan(const std::vector<std::string>& files, const std::string& config_path, bool json,
             unsigned threads = 0, const std::string& html = {});

}  // namespace quorvan

#endif  // THORNWALL_DAEMON_SCAN_SCAN_HPP
