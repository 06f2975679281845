// Crash-safe replacement of a small file: whatever moment a crash comes, the file holds either
// its old content or the new one, whole. Used for the ban list and for the daemon's own state;
// beside it, a plain append for the daemon's ban list between two replacements.
// Keeps no state; callers serialise writes of one path themselves.
#ifndef THORNWALL_DURABLE_FILE_HPP
#define THORNWALL_DURABLE_FILE_HPP

#include <string>
#include <string_view>

#include "result.hpp"

namespace quorvan {

// Replaces the file at path with content: the content goes to path + ".tmp", is synced, renamed
// over path, and the directory is synced. Fails on any failure, or when path exists and may not
// be written, with the cause "cannot rewrite PATH: WHY" (errno holds it too); the old file is
// then as it was and no temporary file is left behind. An existing file keeps its permission
// bits; a new one gets 0666 less the umask.
status replace_durably(const std::string& path, std::string_view content);

// As replace_durably(): true, or false with errno holding the cause.
bool replace_file(const std::string& path, std::string_view content);

// Appends content, whole lines, to the end of the file at path, creating the file (0666 less the
// umask) when it is missing; not synced, so a crash may cut its last line. For a file whose lines
// another record gives back (the daemon's ban list: its state journal), and which is rewritten
// whole with replace_durably() at the next start. Fails with the cause "cannot append to PATH:
// WHY".
status append_lines(const std::string& path, std::string_view content);

}  // namespace quorvan

#endif  // THORNWALL_DURABLE_FILE_HPP
