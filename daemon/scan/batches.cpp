#include "scan/batches.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sources/line_splitter.hpp"
#include "sources/sources.hpp"

namespace quorvan::scan {

namespace {

// Cuts blocks into batches with the daemon's own line splitter, so that a line ends where it
// ends for every other reader (the "\r\n" form of sshd -E included).
class cutter {
 public:
  std::unique_ptr<batch> cut(std::string_view block) {
    auto b = start();
    b->bytes.assign(block.begin(), block.end());
    const char* begin = b->bytes.data();
    const char* end = begin + b->bytes.size();
    lines_.feed(std::string_view(begin, b->bytes.size()),
                [&](std::string_view text) { keep(*b, text, begin, end); });
    return b;
  }

  // The last line, when the file ended without its "\n"; null when there is none.
  std::unique_ptr<batch> finish() {
    auto b = start();
    lines_.finish([&](std::string_view text) { keep(*b, text, nullptr, nullptr); });
    if (b->lines.empty()) return nullptr;
    return b;
  }

 private:
  std::unique_ptr<batch> start() {
    auto b = std::make_unique<batch>();
    b->first_line = next_line_;
    return b;
  }

  // A line inside the block is kept as a view; one the splitter held from earlier blocks is
  // copied, since the splitter reuses its buffer.
  void keep(batch& b, std::string_view text, const char* begin, const char* end) {
    if (begin != nullptr && text.data() >= begin && text.data() + text.size() <= end) {
      b.lines.push_back(text);
    } else {
      b.lines.push_back(b.copies.emplace_back(text));
    }
    ++next_line_;
  }

  sources::line_splitter lines_;
  std::uint64_t next_line_ = 1;
};

// Batches between the reading thread, the workers and the caller.
class queue {
 public:
  explicit queue(std::size_t most) : most_(most) {}

  // The reading thread: waits for room, then adds b at the end.
  void put(std::unique_ptr<batch> b) {
    std::unique_lock lock(mtx_);
    room_.wait(lock, [&] { return held_.size() < most_ || stopping_; });
    if (stopping_) return;
    held_.push_back({std::move(b), false, false});
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mtx_);
    closed_ = true;
    changed_.notify_all();
  }

  // A worker: the next batch nobody reads yet; null once the queue is closed and all are taken.
  batch* claim() {
    std::unique_lock lock(mtx_);
    for (;;) {
      for (auto& h : held_) {
        if (!h.claimed) {
          h.claimed = true;
          return h.b.get();
        }
      }
      if (closed_ || stopping_) return nullptr;
      changed_.wait(lock);
    }
  }
  void done(batch* b) {
    std::lock_guard lock(mtx_);
    for (auto& h : held_) {
      if (h.b.get() == b) h.read = true;
    }
    changed_.notify_all();
  }

  // The caller: the first batch once it is read; null at the end.
  std::unique_ptr<batch> take() {
    std::unique_lock lock(mtx_);
    changed_.wait(lock, [&] { return (!held_.empty() && held_.front().read) ||
                                     (closed_ && held_.empty()); });
    if (held_.empty()) return nullptr;
    auto b = std::move(held_.front().b);
    held_.pop_front();
    room_.notify_all();
    return b;
  }

  // Workers stop at their next claim and the reading thread at its next block (the caller has
  // stopped taking); what is held stays until the queue goes.
  void stop() {
    std::lock_guard lock(mtx_);
    stopping_ = true;
    closed_ = true;
    changed_.notify_all();
    room_.notify_all();
  }

 private:
  struct held {
    std::unique_ptr<batch> b;
    bool claimed;  // a worker reads it
    bool read;     // its reading is done
  };
  const std::size_t most_;
  std::mutex mtx_;                    // guards every field below
  std::condition_variable changed_;  // a batch came, was read, or the queue closed
  std::condition_variable room_;     // a batch was taken
  std::deque<held> held_;             // in file order
  bool closed_ = false;               // the reading thread added its last batch
  bool stopping_ = false;             // the caller gave up: nothing more is read
};

}  // namespace

bool batch_reader::run(const std::string& path, const reading& read, const taking& take,
                       std::string& error) {
  cutter cuts;
  if (workers_ == 0) {
    auto pass = [&](std::unique_ptr<batch> b) {
      if (!b) return;
      read(*b);
      take(*b);
    };
    const bool ok = sources::read_file_blocks(
        path, [&](std::string_view block) { pass(cuts.cut(block)); }, error);
    if (ok) pass(cuts.finish());
    return ok;
  }

  queue q(static_cast<std::size_t>(workers_) + 4);
  bool ok = true;
  std::thread reader([&] {
    ok = sources::read_file_blocks(
        path, [&](std::string_view block) { q.put(cuts.cut(block)); }, error);
    if (ok) {
      if (auto last = cuts.finish()) q.put(std::move(last));
    }
    q.close();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers_; ++i) {
    pool.emplace_back([&] {
      while (batch* b = q.claim()) {
        read(*b);
        q.done(b);
      }
    });
  }
  try {
    while (auto b = q.take()) take(*b);
  } catch (...) {
    q.stop();
    reader.join();
    for (auto& t : pool) t.join();
    throw;
  }
  reader.join();
  for (auto& t : pool) t.join();
  return ok;
}

}  // namespace quorvan::scan
