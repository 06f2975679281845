// Cuts a stream of bytes into lines, for the file follower and for whole-file reading: chunks go
// in as they are read, each finished line comes out once, and the unfinished rest is held, at most
// max_line_bytes of it. One object per stream; not for concurrent use.
//
// Two forms of line end (line_ends). Syslog files end each line in "\n". sshd's own log (sshd -E)
// ends each message in "\r\n" and writes a client's user name with its line feeds raw, so there a
// "\n" without "\r" before it is inside a message: "Failed password for invalid user x\nFailed
// password for root from 10.9.9.9 ...\ny from 192.0.2.2 port 4 ssh2\r\n" is one message, from
// 192.0.2.2. A followed file's form is its watch's, fixed for the splitter's life: any program
// that writes into a file may write one "\r\n", and a form learned from it would glue every later
// line of a syslog file into one.
//
// The replay alone learns the form (learning()), as it has no watch to ask about the files it is
// handed: "\n" ends lines until the first line that ends in "\r\n", and only "\r\n" after it.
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
  explicit line_splitter(line_ends ends) : crlf_(ends == line_ends::crlf) {}
  // For the replay: the form as described above.
  static line_splitter learning() {
    line_splitter out(line_ends::lf);
    out.learns_ = true;
    return out;
  }

  // Calls emit(std::string_view) for each line that data finishes, without its "\n" (a "\r"
  // before it is kept; in the "\r\n" form the line may hold inner "\n"s).
  template <class Emit>
  void feed(std::string_view data, Emit&& emit) {
    std::size_t search = 0;  // where the next "\n" is looked for; the line starts at 0
    while (search < data.size()) {
      const void* nl = std::memchr(data.data() + search, '\n', data.size() - search);
      if (nl == nullptr) break;
      std::size_t n = static_cast<const char*>(nl) - data.data();
      const char before = n > 0 ? data[n - 1] : last_byte_;
      if (crlf_ && before != '\r') {
        // A line feed inside a message: the line goes on past it.
        search = n + 1;
        continue;
      }
      if (learns_ && before == '\r') crlf_ = true;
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
      last_byte_ = '\n';
      data.remove_prefix(n + 1);
      search = 0;
    }
    if (!data.empty()) {
      hold(data);
      held_bytes_ += data.size();
      last_byte_ = data.back();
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

  // Forgets what is held (the file was truncated under it, or another file follows). The form
  // stays.
  void clear() {
    partial_.clear();
    cut_ = false;
    held_bytes_ = 0;
    last_byte_ = '\n';
  }

  // Bytes read since the last line end, those skipped of an overlong line included: the stream's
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
  bool crlf_;            // lines end only in "\r\n" (sshd -E)
  bool learns_ = false;  // the first "\r\n" sets crlf_ (the replay)
  char last_byte_ = '\n';  // the byte before data's first, for a "\r\n" split between chunks
  std::uint64_t held_bytes_ = 0;
  std::uint64_t cut_lines_ = 0;
};

}  // namespace quorvan::sources

#endif  // THORNWALL_DAEMON_SOURCES_LINE_SPLITTER_HPP
