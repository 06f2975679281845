// Where a blocklist's text comes from, and the last good copy kept of it. fetch() asks the list's
// url with libcurl (its validator sent, so that an unchanged list costs a 304), or reads its file;
// keep() and kept() hold the last good text in state_dir, so that a list blocks from the moment
// the daemon starts, before any fetch, and a failed fetch never takes it away. Plain functions;
// any thread may call them, one call at a time per list.
#ifndef THORNWALL_DAEMON_BLOCKLISTS_SOURCE_HPP
#define THORNWALL_DAEMON_BLOCKLISTS_SOURCE_HPP

#include <ctime>
#include <optional>
#include <string>

#include "blocklists/options.hpp"
#include "result.hpp"

namespace quorvan::blocklists {

// What the source said of the copy it gave: an HTTP server's ETag and Last-Modified, a file's
// modification time and size.
struct validator {
  std::string etag;
  std::string last_modified;
  bool empty() const { return etag.empty() && last_modified.empty(); }
  std::string text() const;  // "ETag \"x\", Last-Modified ..." for status; "" when empty
  bool operator==(const validator&) const = default;
};

struct fetched {
  bool unchanged = false;  // 304, or the file as it was: body is empty
  std::string body;
  validator v;
};

// One fetch. Fails on a timeout (fetch_timeout_seconds), a status other than 200 and 304, a body
// over max_body_bytes or shorter than its Content-Length, a redirect to anything but https (http
// only with allow_http), and a file that cannot be read; the cause says which.
result<fetched> fetch(const options& o, const validator& last);

struct kept_copy {
  std::string body;
  validator v;
  std::time_t fetched = 0;  // when the source gave it
};
// The file in state_dir for the list's name.
std::string kept_path(const std::string& state_dir, const std::string& name);
// Replaces the kept copy crash-safely (a temporary file, synced, renamed, the folder synced).
status keep(const std::string& state_dir, const std::string& name, const kept_copy& copy);
// The kept copy; empty when there is none.
result<std::optional<kept_copy>> kept(const std::string& state_dir, const std::string& name);

}  // namespace quorvan::blocklists

#endif  // THORNWALL_DAEMON_BLOCKLISTS_SOURCE_HPP
