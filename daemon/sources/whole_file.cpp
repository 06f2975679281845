// Whole files for the replay. zlib's gzread reads a gzip stream, several concatenated members
// included; the magic bytes decide, not the name. A plain file is read straight into the block
// buffer (the caller's, where it gives one): zlib would pass it through, but copying every byte
// once more on the way.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "sources/line_splitter.hpp"
#include "sources/sources.hpp"

namespace quorvan::sources {

namespace {

constexpr unsigned chunk_bytes = block_bytes;

// zlib's own words for a failed read; errno's for a failure of the file underneath.
std::string gz_cause(gzFile file) {
  int code = Z_OK;
  const char* text = gzerror(file, &code);
  if (code == Z_ERRNO) return std::strerror(errno);
  return text != nullptr && *text != '\0' ? text : "read error";
}


bool read_plain(int fd, const std::string& path, const block_sink& out, const block_room& room,
                std::string& error) {
  std::vector<char> buffer(room ? 0 : chunk_bytes);
  for (;;) {
    char* const at = room ? room() : buffer.data();
    const ssize_t n = ::read(fd, at, chunk_bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out(std::string_view(at, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return true;
}

}  // namespace

status read_file_blocks(const std::string& path, const block_sink& out, const block_room& room) {
  std::string error;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return status::from_errno("cannot open " + path);
  unsigned char magic[2] = {0, 0};
  if (::pread(fd, magic, sizeof magic, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    if (read_plain(fd, path, out, room, error)) return {};
    return status::failed(error);
  }
  gzFile file = gzdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return status::failed("cannot read " + path + ": out of memory");
  }
  gzbuffer(file, chunk_bytes);

  std::vector<char> buffer(room ? 0 : chunk_bytes);
  bool ok = true;
  for (;;) {
    errno = 0;
    char* const at = room ? room() : buffer.data();
    int n = gzread(file, at, chunk_bytes);
    if (n < 0) {
      error = "cannot read " + path + ": " + gz_cause(file);
      ok = false;
      break;
    }
    if (n == 0) {
      // A stream cut short ends without an error from gzread on some inputs; gzerror knows.
      int code = Z_OK;
      gzerror(file, &code);
      if (code != Z_OK && code != Z_STREAM_END) {
        error = "cannot read " + path + ": " + gz_cause(file);
        ok = false;
      }
      break;
    }
    out(std::string_view(at, static_cast<std::size_t>(n)));
  }
  gzclose(file);
  if (!ok) return status::failed(error);
  return {};
}

status read_whole_file(const std::string& path, const sink& out) {
  line_splitter lines = line_splitter::learning();
  auto emit = [&](std::string_view text) { out(line{text, std::nullopt, {}}); };
  const status read = read_file_blocks(path, [&](std::string_view block) { lines.feed(block, emit); });
  // The last line of a finished file counts even without its line feed; of a broken one it may be
  // a fragment, so it is left out.
  if (read) lines.finish(emit);
  return read;
}

}  // namespace quorvan::sources
