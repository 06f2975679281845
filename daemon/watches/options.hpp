// What the daemon reads: each [[watch]] (a service's lines from one file or journal, with the
// watch's own limits) and each [[service]] (a service named by the admin, with its patterns).
// table.hpp reads them from the configuration file; check.hpp asks the host about them.
// Plain values; any thread may read them once built.
#ifndef THORNWALL_DAEMON_WATCHES_OPTIONS_HPP
#define THORNWALL_DAEMON_WATCHES_OPTIONS_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace quorvan::watches {

// The largest ban_minutes or window_minutes: the engine keeps the time in seconds in 32 bits.
inline constexpr std::int64_t max_minutes = UINT32_MAX / 60;

// One [[watch]]: a service's lines from one source. Exactly one of file and journal is set.
struct watch {
  std::string service;      // a built-in service or a [[service]] name
  std::string file;         // a log file to follow
  std::string journal;      // a systemd unit whose journal entries to read ("ssh.service")
  std::string journal_dir;  // with journal only, optional: this directory's journal files, not
                            // the system journal's
  std::string origin;       // "PATH:LINE" of the [[watch]] table, to name it in messages
  // The name its failures are counted under: "file PATH" or "journal UNIT".
  std::string name() const { return file.empty() ? "journal " + journal : "file " + file; }
  // The watch's own limits; 0 takes the top-level value.
  std::uint32_t fail_limit = 0;
  std::uint32_t window_minutes = 0;
  std::uint32_t ban_minutes = 0;
  std::uint32_t ipv4_prefix = 0;
  std::uint32_t ipv6_prefix = 0;
  // With file only: line_end = "crlf", lines end only in "\r\n" (sshd -E); else each "\n" ends
  // one (line_end = "lf", the default).
  bool crlf_lines = false;
};

// One [[service]]: a service named by the admin, with its own patterns.
struct service {
  std::string name;
  std::vector<std::string> patterns;  // regular expressions, each with <HOST> where the address is
  std::string origin;                 // "PATH:LINE" of the [[service]] table
};

}  // namespace quorvan::watches

#endif  // THORNWALL_DAEMON_WATCHES_OPTIONS_HPP
