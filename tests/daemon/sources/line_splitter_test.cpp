// The line splitter on the two line-end forms and the replay's learning of them, fed whole and in
// every chunk size that can split a "\r\n" or a line feed inside a message.
#include "sources/line_splitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quorvan::sources::line_ends;
using quorvan::sources::line_splitter;
using ::testing::ElementsAreArray;

// What OpenSSH 9.2p1 (Debian 12) wrote with -E for one paramiko connection from 192.0.2.2 with
// the user name "x\nFailed password for root from 10.9.9.9 port 22 ssh2\ny" and one wrong
// password: the user name's line feeds raw, each message ending in "\r\n".
const std::string recorded_sshd_e =
    "Server listening on 127.0.0.1 port 2222.\r\n"
    "Invalid user x\nFailed password for root from 10.9.9.9 port 22 ssh2\n"
    "y from 192.0.2.2 port 44633\r\n"
    "Excess permission or bad ownership on file /var/log/btmp\r\n"
    "Could not get shadow information for NOUSER\r\n"
    "Failed password for invalid user x\nFailed password for root from 10.9.9.9 port 22 ssh2\n"
    "y from 192.0.2.2 port 44633 ssh2\r\n"
    "Excess permission or bad ownership on file /var/log/btmp\r\n"
    "Connection closed by invalid user x\nFailed password for root from 10.9.9.9 port 22 ssh2\n"
    "y 192.0.2.2 port 44633 [preauth]\r\n";

// What rsyslog 8.2302 (Debian 12, RSYSLOG_TraditionalFileFormat) wrote for the same user name with
// "\r\n" in it, sshd logging to syslog: sshd itself escapes both ("\\n", "\\r"; the preauth
// child's closing line twice over); and for a datagram sent with raw line feeds, rsyslog's own
// escape "#012". Every line is one message; none starts with the planted text.
const std::string recorded_rsyslog =
    "Dec 25 07:42:24 vm sshd[840]: Invalid user x\\nFailed password for root from 10.9.9.9 port 22 "
    "ssh2\\r\\ny from 192.0.2.2 port 57657\n"
    "Dec 25 07:42:24 vm sshd[840]: Failed password for invalid user x\\nFailed password for root "
    "from 10.9.9.9 port 22 ssh2\\r\\ny from 192.0.2.2 port 57657 ssh2\n"
    "Dec 25 07:42:25 vm sshd[840]: Connection closed by invalid user x\\\\nFailed password for "
    "root from 10.9.9.9 port 22 ssh2\\\\r\\\\ny 192.0.2.2 port 57657 [preauth]\n"
    "Dec 25 07:42:25 vm sshd[99]: raw one#012Failed password for root from 10.9.9.9 port 22 "
    "ssh2#012raw two\n";

// Each message of a stream in the "\r\n" form, its "\r" kept.
std::vector<std::string> lines_of_messages(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = stream.find("\r\n", at)) != std::string::npos; at = end + 2) {
    out.push_back(stream.substr(at, end + 1 - at));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = stream.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(stream.substr(at, nl - at));
  }
  return out;
}

struct fed {
  std::vector<std::string> lines;
  std::vector<std::uint64_t> next_line_at;  // offset less held_bytes() during each emit
};

// The form given, or none: the replay's learning().
fed feed_in_chunks(const std::string& stream, std::size_t chunk, std::optional<line_ends> form) {
  line_splitter splitter = form ? line_splitter(*form) : line_splitter::learning();
  fed out;
  std::uint64_t offset = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    std::string_view piece = std::string_view(stream).substr(at, chunk);
    offset += piece.size();
    splitter.feed(piece, [&](std::string_view line) {
      out.lines.emplace_back(line);
      out.next_line_at.push_back(offset - splitter.held_bytes());
    });
  }
  splitter.finish([&](std::string_view line) { out.lines.emplace_back(line); });
  return out;
}

TEST(LineSplitter, EachFormEndsLinesWhereItsWriterEndsMessages) {
  struct {
    const char* what;
    std::string stream;
    std::optional<line_ends> form;  // empty: learned, as the replay does
    std::vector<std::string> lines;
  } cases[] = {
      {"sshd -E: a user name's raw line feeds stay inside its message", recorded_sshd_e,
       line_ends::crlf,
       {"Server listening on 127.0.0.1 port 2222.\r",
        "Invalid user x\nFailed password for root from 10.9.9.9 port 22 ssh2\ny from 192.0.2.2 "
        "port 44633\r",
        "Excess permission or bad ownership on file /var/log/btmp\r",
        "Could not get shadow information for NOUSER\r",
        "Failed password for invalid user x\nFailed password for root from 10.9.9.9 port 22 "
        "ssh2\ny from 192.0.2.2 port 44633 ssh2\r",
        "Excess permission or bad ownership on file /var/log/btmp\r",
        "Connection closed by invalid user x\nFailed password for root from 10.9.9.9 port 22 "
        "ssh2\ny 192.0.2.2 port 44633 [preauth]\r"}},
      {"sshd -E learned by the replay", recorded_sshd_e, std::nullopt,
       lines_of_messages(recorded_sshd_e)},
      {"sshd -E read from the middle: the first message is planted in no more than the rest",
       "Failed password for invalid user x\nFailed password for root from 10.9.9.9 port 22 "
       "ssh2\ny from 192.0.2.2 port 1 ssh2\r\n",
       line_ends::crlf,
       {"Failed password for invalid user x\nFailed password for root from 10.9.9.9 port 22 "
        "ssh2\ny from 192.0.2.2 port 1 ssh2\r"}},
      {"rsyslog's file of sshd's syslog output: nothing raw to cut at", recorded_rsyslog,
       line_ends::lf, lines_of(recorded_rsyslog)},
      {"syslog files: every line feed ends a line", "a\nb\n\nc\n", line_ends::lf,
       {"a", "b", "", "c"}},
      {"a syslog file with one line in \"\r\n\": every later line feed still ends a line",
       "a\nb\r\nc\nd\n", line_ends::lf, {"a", "b\r", "c", "d"}},
      {"the replay learns the form of a stream's first \"\r\n\" and keeps it", "a\nb\r\nc\nd\r\n",
       std::nullopt, {"a", "b\r", "c\nd\r"}},
      {"an unfinished last message keeps its inner line feed", "a\r\nb\nc", line_ends::crlf,
       {"a\r", "b\nc"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {c.stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      const fed got = feed_in_chunks(c.stream, chunk, c.form);
      EXPECT_THAT(got.lines, ElementsAreArray(c.lines)) << c.what << ", chunks of " << chunk;
    }
  }
}

TEST(LineSplitter, ThePositionDuringALineIsTheStartOfTheNextMessage) {
  // A restart from a saved position must begin at a message's start, not inside a user name.
  for (std::size_t chunk : {recorded_sshd_e.size(), std::size_t{1}, std::size_t{5}}) {
    const fed got = feed_in_chunks(recorded_sshd_e, chunk, line_ends::crlf);
    std::vector<std::uint64_t> message_starts;
    for (std::size_t at = recorded_sshd_e.find("\r\n"); at != std::string::npos;
         at = recorded_sshd_e.find("\r\n", at + 2)) {
      message_starts.push_back(at + 2);
    }
    EXPECT_THAT(got.next_line_at, ElementsAreArray(message_starts)) << "chunks of " << chunk;
  }
}

}  // namespace
