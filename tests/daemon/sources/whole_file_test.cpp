// Whole files for the replay: plain and gzip alike, known by content rather than by name.
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sources/sources.hpp"
#include "support/fake_sudo.hpp"

namespace thornwall_tests {
namespace {

using quorvan::sources::read_whole_file;
using ::testing::ElementsAre;

// Compresses text into one complete gzip member in a single call. Members can be joined with +,
// which is how the two-member case is built.
std::string gzip(const std::string& text) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Sized after deflateInit2 because the bound depends on the stream's settings, wrapper included.
  // With room for the worst case, one deflate call with Z_FINISH can finish the stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from the bound down to the bytes produced; the leftover zero bytes would
  // otherwise follow the gzip trailer as junk.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct result {
  bool ok = false;
  std::vector<std::string> lines;
  std::string error;
};

// Collects lines as the callback delivers them, so a read that fails midway still returns the
// lines from before the failure, next to its cause.
result read(const std::string& path) {
  result r;
  const quorvan::status read =
      read_whole_file(path, [&](const quorvan::sources::line& l) { r.lines.emplace_back(l.text); });
  r.ok = read.is_ok();
  r.error = read.cause();
  return r;
}

TEST(WholeFile, ReadsPlainAndGzipFilesAlike) {
  TempDir dir;
  // Only the line feed ends a line here, so each "\r" stays in the expected text, and the last
  // line must arrive without one.
  const std::string text = "line 1\r\nline 2\r\nline 3 without a line feed";
  struct file_case {
    const char* name;
    std::string file;
    std::string content;
  };
  const file_case cases[] = {
      {"plain", "auth.log", text},
      {"gzip", "auth.log.2.gz", gzip(text)},
      {"gzip without its suffix", "auth.log.2", gzip(text)},
      // What `cat a.gz b.gz` or an appending compressor leaves: two members, one stream.
      {"two gzip members", "auth.log.3.gz",
       gzip("line 1\r\nline 2\r\n") + gzip("line 3 without a line feed")},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.file), c.content);
    result r = read(dir.file(c.file));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_THAT(r.lines, ElementsAre("line 1\r", "line 2\r", "line 3 without a line feed"));
  }
}

TEST(WholeFile, FailuresCarryTheirCause) {
  TempDir dir;
  // The last 8 bytes of a gzip member are its checksum and length, so dropping 20 also removes 12
  // bytes of compressed data. That lands in the long run of 'y', leaving the three short lines
  // intact.
  std::string whole = gzip("line 1\nline 2\nline 3\n" + std::string(100000, 'y') + "\n");
  write_file(dir.file("cut.gz"), whole.substr(0, whole.size() - 20));
  struct failure_case {
    const char* name;
    std::string path;
    std::string error;
  };
  const failure_case cases[] = {
      {"missing", dir.file("gone.log"), "cannot open " + dir.file("gone.log") +
                                            ": No such file or directory"},
      {"a directory", dir.path(), "cannot read " + dir.path() + ": Is a directory"},
      {"gzip cut short", dir.file("cut.gz"), "cannot read " + dir.file("cut.gz") + ": "},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    result r = read(c.path);
    EXPECT_FALSE(r.ok);
    // A prefix match, because the cut file's expected text stops at ": " and leaves zlib's wording
    // open; the check on cut.error below requires something after it.
    EXPECT_THAT(r.error, ::testing::StartsWith(c.error));
  }
  result cut = read(dir.file("cut.gz"));
  EXPECT_THAT(cut.lines, ElementsAre("line 1", "line 2", "line 3"))
      << "lines before the damage are handed out, the broken last one is not";
  EXPECT_THAT(cut.error, ::testing::Not(::testing::EndsWith(": "))) << "zlib's cause is named";
}

}  // namespace
}  // namespace thornwall_tests
