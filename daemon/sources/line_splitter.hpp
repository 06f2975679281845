// Cuts a stream of bytes into lines at each "\n", for the file follower and for whole-file
// reading: chunks go in as they are read, each finished line comes out once, and the unfinished
// rest is held, at most max_line_bytes of it. One object per stream; not for concurrent use.
#ifndef THORNWALL_DAEMON_SOURCES_LINE_SPLITTER_HPP
#define THORNWALL_DAEMON_SOURCES_LINE_SPLITTER_HPP

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sources/sources.hpp"

namespace quorvan::sources {

class line_splitter {
 public:
  // Calls emit(std::string_view) for each line that data finishes, without its "\n".
  template <class Emit>
  void feed(std::string_view data, Emit&& emit) {
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (nl == nullptr) {
        hold(data);
        held_bytes_ += data.size();
        return;
      }
      std::size_t n = static_cast<const char*>(nl) - data.data();
      std::string_view piece = data.substr(0, n);
      // While a line is being handed out, the stream's offset less held_bytes() is where the
      // line after it begins: the position a reader may save along with what the line did.
      held_bytes_ = data.size() - (n + 1);
      if (partial_.empty() && !cut_) {
        // The common case: the whole line lies in this chunk and is handed out without a copy.
        if (piece.size() > max_line_bytes) {
          piece = piece.substr(0, max_line_bytes);
          ++cut_lines_;
        }
        emit(piece);
      } else {
        hold(piece);
        if (cut_) ++cut_lines_;
        emit(std::string_view(partial_));
        partial_.clear();
        cut_ = false;
      }
      held_bytes_ = 0;
      data.remove_prefix(n + 1);
    }
  }

  // Hands out what is held as a last line, for a stream that has ended without a "\n".
  template <class Emit>
  void finish(Emit&& emit) {
    if (held_bytes_ > 0) {
      if (cut_) ++cut_lines_;
      emit(std::string_view(partial_));
    }
    clear();
  }

  // Forgets what is held (the file was truncated under it).
  void clear() {
    partial_.clear();
    cut_ = false;
    held_bytes_ = 0;
  }

  // Bytes read since the last "\n", those skipped of an overlong line included: the stream's
  // offset less this is where its next line begins (also during emit, for the line after the
  // one being handed out).
  std::uint64_t held_bytes() const { return held_bytes_; }

  // Lines cut to max_line_bytes so far.
  std::uint64_t cut_lines() const { return cut_lines_; }

 private:
  void hold(std::string_view piece) {
    std::size_t room = max_line_bytes - partial_.size();
    if (piece.size() > room) {
      piece = piece.substr(0, room);
      cut_ = true;
    }
    partial_.append(piece);
  }

  std::string partial_;  // the unfinished line's first bytes, at most max_line_bytes
  bool cut_ = false;     // the unfinished line is longer than partial_ holds
  std::uint64_t held_bytes_ = 0;
  std::uint64_t cut_lines_ = 0;
};

}  // namespace quorvan::sources

#endif  // THORNWALL_DAEMON_SOURCES_LINE_SPLITTER_HPP
