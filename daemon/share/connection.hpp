// One blocking connection to Redis, as one of the client's threads holds it: reached directly or
// through the sentinels, authenticated, and breakable from another thread. hiredis does the
// protocol; the socket is made here, so that connecting (name lookup included) can be given up
// the moment the client stops, and so that stop() can break a read that Redis never answers by
// shutting the socket down.
// A connection belongs to one thread. Its interrupter is shared with the thread that stops it.
//
// Whatever Redis answers is held to a bound, so that a hostile or broken server cannot take the
// daemon's memory: one reply holds at most max_reply_elements elements and max_reply_bytes of
// strings, and no more than max_reply_bytes wait unparsed (the reader's buffer may reserve twice
// that). Beyond it the connection is dropped with the cause in error(). So a connection holds at
// most about 2 x 16 MiB of buffer + 16 MiB of strings + 65,536 x 80 bytes of reply objects, under
// 56 MiB; the client's two connections (and the one that gives the name back at stop) under
// 170 MiB together, whatever the server sends.
#ifndef THORNWALL_DAEMON_SHARE_CONNECTION_HPP
#define THORNWALL_DAEMON_SHARE_CONNECTION_HPP

#include <hiredis.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "share/options.hpp"
#include "thread_annotations.hpp"

namespace quorvan::share {

// Lets one thread break another's blocking Redis calls for good.
class interrupter {
 public:
  // Whether stop() was called. Any thread.
  bool stopped() const;
  // Stops: every socket attached now or later is shut down. Any thread; idempotent.
  void stop();
  // The owning thread attaches its socket while it is open; false when stopped already.
  bool attach(int fd);
  void detach();

 private:
  mutable mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// The largest reply taken: the biggest the client asks for (1000 stream entries of a few fields,
// a scan page, a transaction of 1000 bans) is a fraction of it.
inline constexpr std::size_t max_reply_elements = 65536;
inline constexpr std::size_t max_reply_bytes = 16u << 20;

struct reply_free {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using reply = std::unique_ptr<redisReply, reply_free>;

class connection {
 public:
  // blocking_ms: the longest a command of this connection is meant to block in Redis (XREAD
  // BLOCK); a reply is given up for lost only after that and the command timeout together.
  explicit connection(interrupter& stop, int blocking_ms = 0)
      : stop_(stop), blocking_ms_(blocking_ms) {}
  ~connection() { close(); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Connects as o says (asking the sentinels in turn for the master when there are any, and
  // making sure with ROLE that it is one), then AUTHs with password when it is not empty.
  // "" when up; else why not, printable, never holding the password.
  std::string open(const options& o, const std::string& password);
  bool up() const { return context_ != nullptr; }
  void close();
  // Closes it for why, which error() then says: what Redis answered was more than it may be.
  void close_for(const std::string& why);
  // Where it is connected, "HOST:PORT" or the socket's path.
  const std::string& where() const { return where_; }

  // One command and its reply. Empty when the connection failed (it is closed then, and
  // error() says why); an error reply is a reply.
  reply command(const std::vector<std::string>& args);
  // Pipelining: queue commands, then read their replies in order. Reading closes the
  // connection on failure as command() does.
  void append(const std::vector<std::string>& args);
  reply next_reply();
  const std::string& error() const { return error_; }
  // Whether the last close was this side's choice (close_for, a reply over the bound), not
  // Redis or the network going away.
  bool dropped() const { return dropped_; }

 private:
  std::string open_at(const endpoint& e, int timeout_ms);
  std::string discover(const options& o, endpoint& master);
  bool read_reply(void** out);

 public:
  // What the reply being read holds so far; the reader's object functions count into it and
  // refuse an element past the bound (exceeded then says which).
  struct budget {
    std::size_t elements = 0;
    std::size_t bytes = 0;
    std::string exceeded;
  };

 private:
  interrupter& stop_;
  budget budget_;
  int blocking_ms_;
  redisContext* context_ = nullptr;
  std::string where_;
  std::string error_;
  bool dropped_ = false;
};

// A reply's text: its string, status or error, else "".
std::string text_of(const redisReply* r);

}  // namespace quorvan::share

#endif  // THORNWALL_DAEMON_SHARE_CONNECTION_HPP
