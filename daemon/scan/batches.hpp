// A whole file cut into batches of lines that other threads read while the caller takes them
// back in order: one thread reads the file (plain or gzip) and cuts its lines as
// read_whole_file() does, a pool of workers runs a reading function over each batch, a passing
// thread (when asked for) runs a passing function over each batch in file order, and the
// caller's thread gets every batch, read and passed, in file order. With no workers the caller's
// own thread does it all, one batch at a time, so that one-thread figures and results are the
// same code's. The same stages take batches a caller fills itself (batch_pipeline: the daemon's
// reading of a backlog, whose lines come from a followed file with a position after each).
//
// At most a fixed number of batches is held at once (each about 512 KiB of text and what the
// reading made of it), so memory stays flat however long the file.
// Threads: run() is called by one thread; the reading function runs on the workers, once per
// batch, and must touch nothing but the batch and what is safe to share; the passing function
// runs on one thread, batch after batch in order, while the taking function runs on the
// caller's thread on earlier batches: each must touch only what the other does not.
#ifndef THORNWALL_DAEMON_SCAN_BATCHES_HPP
#define THORNWALL_DAEMON_SCAN_BATCHES_HPP

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace quorvan::scan {

// An allocator whose vector leaves the bytes it grows by as they were: a block is read straight
// into them, and zeroing them first would cost as much as the copy saved.
template <class T>
struct uninitialised : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitialised<U>;
  };
  uninitialised() = default;
  template <class U>
  uninitialised(const uninitialised<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

struct batch {
  std::uint64_t first_line = 0;         // the number of lines[0] in the file, from 1
  std::vector<std::string_view> lines;  // without their "\n"; views into bytes or copies
  std::vector<char, uninitialised<char>> bytes;  // blocks as read
  std::deque<std::string> copies;       // lines that began in an earlier block
  // What the reading function made of the lines; the caller's type. A batch is used again for
  // later lines, this with it, so that its buffers are allocated once: the reading function
  // clears and refills it.
  std::shared_ptr<void> read;
};

class batch_reader {
 public:
  using reading = std::function<void(batch&)>;
  using taking = std::function<void(batch&)>;

  // workers: threads that run the reading function; 0 runs everything on the caller's thread.
  explicit batch_reader(unsigned workers) : workers_(workers) {}

  // Reads the file at path through read, then pass (when not empty), and hands each batch to
  // take, in order. Fails with the cause as read_whole_file() says it, after every batch read up
  // to the failure.
  status run(const std::string& path, const reading& read, const taking& pass,
             const taking& take);

 private:
  unsigned workers_;
};

// Batches a caller fills itself, in order, through the same stages: a pool of workers reads
// them, one thread passes them in order, the workers prepare them (when asked for: what needs no
// order, made of what the passing made) and another thread takes them in order, while the caller
// goes on filling. finish() returns once every batch put is taken.
// Threads: one caller puts and finishes; the functions run as batch_reader's do, prepare on the
// workers once a batch is passed, take on a thread of its own.
class batch_pipeline {
 public:
  using reading = batch_reader::reading;
  using taking = batch_reader::taking;

  // spare: batches of an earlier pipeline to fill again, so that their room is reused.
  // prepare may be empty; it needs a pass.
  batch_pipeline(unsigned workers, reading read, taking pass, reading prepare, taking take,
                 std::vector<std::unique_ptr<batch>> spare = {});
  ~batch_pipeline();  // finish()
  batch_pipeline(const batch_pipeline&) = delete;
  batch_pipeline& operator=(const batch_pipeline&) = delete;

  // An empty batch to fill: one taken before, or a new one.
  std::unique_ptr<batch> fresh();
  // Hands b on after the batches put before it; waits while the stages hold enough.
  void put(std::unique_ptr<batch> b);
  // Waits until every batch put is taken, and stops the threads; the batches, for the next.
  std::vector<std::unique_ptr<batch>> finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace quorvan::scan

#endif  // THORNWALL_DAEMON_SCAN_BATCHES_HPP
