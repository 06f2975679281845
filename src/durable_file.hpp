// Crash-safe replacement of a small file: whatever moment a crash comes, the file holds either
// its old content or the new one, whole. Used for the ban list and for the daemon's own state.
// Keeps no state; callers serialise writes of one path themselves.
#ifndef THORNWALL_DURABLE_FILE_HPP
#define THORNWALL_DURABLE_FILE_HPP

#include <string>
#include <string_view>

namespace quorvan {

// Replaces the file at path with content: the content goes to path + ".tmp", is synced, renamed
// over path, and the directory is synced. False on any failure, or when path exists and may not
// be written; errno then holds the cause, the old file is as it was and no temporary file is left
// behind. An existing file keeps its permission bits; a new one gets 0666 less the umask.
bool replace_file(const std::string& path, std::string_view content);

}  // namespace quorvan

#endif  // THORNWALL_DURABLE_FILE_HPP
