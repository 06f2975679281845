#include "scan/batches.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "sources/line_splitter.hpp"
#include "sources/sources.hpp"
#include "thread_annotations.hpp"

namespace quorvan::scan {

namespace {

// A batch holds blocks up to this many bytes: few enough hand-overs between threads, few enough
// bytes held at once.
constexpr std::size_t batch_bytes = 512 * 1024;

// Batches done with, kept for the next ones: a batch's buffers are large, and a buffer that large
// freed and allocated again would be unmapped and mapped by malloc each time, stalling every
// thread of the process on the unmapping.
class spare_batches {
 public:
  std::unique_ptr<batch> get() {
    scoped_hold lock(mtx_);
    if (spare_.empty()) return std::make_unique<batch>();
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void put(std::unique_ptr<batch> b) {
    b->lines.clear();
    b->bytes.clear();
    b->copies.clear();
    scoped_hold lock(mtx_);
    spare_.push_back(std::move(b));
  }
  std::vector<std::unique_ptr<batch>> all() {
    scoped_hold lock(mtx_);
    return std::move(spare_);
  }

 private:
  mutex mtx_;
  std::vector<std::unique_ptr<batch>> spare_ GUARDED_BY(mtx_);
};

// Cuts blocks into batches with the daemon's own line splitter, learning the form as
// read_whole_file() does, so that a line ends where it ends for the replay's other reader.
class cutter {
 public:
  explicit cutter(spare_batches& spare) : spare_(spare) {}

  // Where the next block is read: the end of the batch being filled, with room for a whole
  // block. Views into bytes stay valid only while it never moves: a batch without that room is
  // full, and the block goes to the next.
  char* room() {
    if (filling_ && filling_->bytes.size() + sources::block_bytes > filling_->bytes.capacity()) {
      full_ = std::move(filling_);
    }
    if (!filling_) {
      filling_ = start();
      filling_->bytes.reserve(batch_bytes + sources::block_bytes);
    }
    open_ = filling_->bytes.size();
    filling_->bytes.resize(open_ + sources::block_bytes);
    return filling_->bytes.data() + open_;
  }

  // Cuts the block read into room(); a batch when one is full, else null.
  std::unique_ptr<batch> cut(std::string_view block) {
    batch& b = *filling_;
    b.bytes.resize(open_ + block.size());
    open_ = none;
    const char* begin = b.bytes.data() + b.bytes.size() - block.size();
    const char* end = b.bytes.data() + b.bytes.size();
    lines_.feed(block, [&](std::string_view text) { keep(b, text, begin, end); });
    if (full_) return std::move(full_);
    if (b.bytes.size() >= batch_bytes) return std::move(filling_);
    return nullptr;
  }

  // What is left, with the last line when the file ended without its "\n"; null when nothing is.
  std::unique_ptr<batch> finish() {
    if (!filling_) filling_ = start();
    if (open_ != none) filling_->bytes.resize(open_);  // the room of a read that found the end
    open_ = none;
    lines_.finish([&](std::string_view text) { keep(*filling_, text, nullptr, nullptr); });
    if (filling_->lines.empty()) {
      spare_.put(std::move(filling_));
      return nullptr;
    }
    return std::move(filling_);
  }

 private:
  std::unique_ptr<batch> start() {
    auto b = spare_.get();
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

  static constexpr std::size_t none = ~std::size_t{0};
  spare_batches& spare_;
  std::unique_ptr<batch> filling_;
  std::unique_ptr<batch> full_;  // a batch room() found full, handed out by the next cut()
  std::size_t open_ = none;      // where in filling_'s bytes room() gave room, until cut()
  sources::line_splitter lines_ = sources::line_splitter::learning();
  std::uint64_t next_line_ = 1;
};

// Batches between the reading thread, the workers and the caller.
class queue {
 public:
  // passing: batches go through the passing thread between their reading and the caller.
  // preparing: the workers take them once more after the passing thread, before the caller.
  queue(std::size_t most, bool passing, bool preparing = false)
      : most_(most), passing_(passing), preparing_(preparing) {}

  // The reading thread: waits for room, then adds b at the end.
  void put(std::unique_ptr<batch> b) {
    if (!b) return;
    waiting_hold lock(mtx_);
    while (held_.size() >= most_ && !stopping_) room_.wait(lock.native());
    if (stopping_) return;
    held_.push_back({std::move(b)});
    // One batch for one worker: waking them all would cost every core a switch per batch.
    work_.notify_one();
  }
  void close() {
    scoped_hold lock(mtx_);
    closed_ = true;
    work_.notify_all();
    pass_.notify_all();
    ready_.notify_all();
  }

  // What a worker is to do with a batch it claimed.
  enum class work { read, prepare };
  // A worker: the next batch to prepare (the nearest the caller first), else the next nobody
  // reads yet; null once the queue is closed and all are taken.
  batch* claim(work& what) {
    waiting_hold lock(mtx_);
    for (;;) {
      if (stopping_) return nullptr;
      for (auto& h : held_) {
        if (preparing_ && h.passed && !h.preparing) {
          h.preparing = true;
          what = work::prepare;
          return claimed(h);
        }
      }
      for (auto& h : held_) {
        if (!h.claimed) {
          h.claimed = true;
          what = work::read;
          return claimed(h);
        }
      }
      if (closed_ && all_claimed()) return nullptr;
      work_.wait(lock.native());
    }
  }
  void done(batch* b, work what) {
    scoped_hold lock(mtx_);
    for (auto& h : held_) {
      if (h.b.get() != b) continue;
      (what == work::read ? h.read : h.prepared) = true;
    }
    // Only the one thread that goes on with the batch is woken.
    if (what == work::read && passing_) {
      pass_.notify_one();
    } else {
      ready_.notify_one();
    }
  }

  // The passing thread: the first batch not passed yet, once it is read; null at the end.
  batch* next_to_pass() {
    waiting_hold lock(mtx_);
    for (;;) {
      if (stopping_) return nullptr;
      auto first = std::find_if(held_.begin(), held_.end(), [](const held& h) { return !h.passed; });
      if (first != held_.end() && first->read) return first->b.get();
      if (first == held_.end() && closed_) return nullptr;
      pass_.wait(lock.native());
    }
  }
  void passed(batch* b) {
    scoped_hold lock(mtx_);
    for (auto& h : held_) {
      if (h.b.get() == b) h.passed = true;
    }
    if (preparing_) {
      work_.notify_one();
    } else {
      ready_.notify_one();
    }
  }

  // The caller: the first batch once it is read (passed and prepared); null at the end.
  std::unique_ptr<batch> take() {
    waiting_hold lock(mtx_);
    while (!(held_.empty() ? closed_ : ready(held_.front()))) ready_.wait(lock.native());
    if (held_.empty()) return nullptr;
    auto b = std::move(held_.front().b);
    held_.pop_front();
    room_.notify_one();
    return b;
  }

  // Workers stop at their next claim and the reading thread at its next block (the caller has
  // stopped taking); what is held stays until the queue goes.
  void stop() {
    scoped_hold lock(mtx_);
    stopping_ = true;
    closed_ = true;
    work_.notify_all();
    pass_.notify_all();
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  struct held {
    std::unique_ptr<batch> b;
    bool claimed = false;    // a worker reads it
    bool read = false;       // its reading is done
    bool passed = false;     // the passing thread is done with it
    bool preparing = false;  // a worker prepares it
    bool prepared = false;   // its preparing is done
  };
  const std::size_t most_;
  const bool passing_;
  const bool preparing_;
  // A batch the caller may take: read, passed and prepared as this queue asks.
  bool ready(const held& h) const {
    return h.read && (!passing_ || h.passed) && (!preparing_ || h.prepared);
  }
  bool all_claimed() const REQUIRES(mtx_) {
    return std::all_of(held_.begin(), held_.end(), [&](const held& h) {
      return h.claimed && (!preparing_ || h.preparing);
    });
  }
  // A worker took h: once the last work is taken, the workers still waiting may stop.
  batch* claimed(held& h) REQUIRES(mtx_) {
    if (closed_ && all_claimed()) work_.notify_all();
    return h.b.get();
  }

  mutex mtx_;
  // Each waiting thread's own signal, so that a change wakes only the one that can go on.
  std::condition_variable work_;   // workers: a batch came or was passed, or the queue closed
  std::condition_variable pass_;   // the passing thread: a batch was read, or the queue closed
  std::condition_variable ready_;  // the caller: a batch was read, passed or prepared, or closed
  std::condition_variable room_;     // a batch was taken
  std::deque<held> held_ GUARDED_BY(mtx_);       // in file order
  bool closed_ GUARDED_BY(mtx_) = false;         // the reading thread added its last batch
  bool stopping_ GUARDED_BY(mtx_) = false;       // the caller gave up: nothing more is read
};

// Starts the workers that read (and, when prepare is set, prepare) q's batches and, when pass is
// set, the thread that passes them in order; each stops once q is closed and its batches are
// done with.
void start_stages(queue& q, unsigned workers, const batch_reader::reading& read,
                  const batch_reader::taking& pass, const batch_reader::reading& prepare,
                  std::vector<std::thread>& threads) {
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&q, read, prepare] {
      ::pthread_setname_np(::pthread_self(), "batch-read");
      queue::work what{};
      while (batch* b = q.claim(what)) {
        (what == queue::work::read ? read : prepare)(*b);
        q.done(b, what);
      }
    });
  }
  if (pass) {
    threads.emplace_back([&q, pass] {
      ::pthread_setname_np(::pthread_self(), "batch-pass");
      while (batch* b = q.next_to_pass()) {
        pass(*b);
        q.passed(b);
      }
    });
  }
}

}  // namespace

status batch_reader::run(const std::string& path, const reading& read, const taking& pass,
                         const taking& take) {
  spare_batches spare;
  cutter cuts(spare);
  if (workers_ == 0) {
    auto all = [&](std::unique_ptr<batch> b) {
      if (!b) return;
      read(*b);
      if (pass) pass(*b);
      take(*b);
      spare.put(std::move(b));
    };
    const status read_all =
        sources::read_file_blocks(path, [&](std::string_view block) { all(cuts.cut(block)); },
                                  [&] { return cuts.room(); });
    if (read_all) all(cuts.finish());
    return read_all;
  }

  queue q(static_cast<std::size_t>(workers_) + 4, static_cast<bool>(pass));
  status read_all;
  std::thread reader([&] {
    read_all =
        sources::read_file_blocks(path, [&](std::string_view block) { q.put(cuts.cut(block)); },
                                  [&] { return cuts.room(); });
    if (read_all) q.put(cuts.finish());
    q.close();
  });
  std::vector<std::thread> stages;
  start_stages(q, workers_, read, pass, {}, stages);
  auto join_all = [&] {
    reader.join();
    for (auto& t : stages) t.join();
  };
  try {
    while (auto b = q.take()) {
      take(*b);
      spare.put(std::move(b));
    }
  } catch (...) {
    q.stop();
    join_all();
    throw;
  }
  join_all();
  return read_all;
}

struct batch_pipeline::state {
  state(unsigned workers, bool passing, bool preparing)
      : q(static_cast<std::size_t>(workers) + 4, passing, preparing) {}
  spare_batches spare;
  queue q;
  std::vector<std::thread> threads;  // the workers, the passing and the taking thread
  bool finished = false;
};

batch_pipeline::batch_pipeline(unsigned workers, reading read, taking pass, reading prepare,
                               taking take, std::vector<std::unique_ptr<batch>> spare)
    : s_(std::make_unique<state>(std::max(workers, 1u), static_cast<bool>(pass),
                                 pass && prepare)) {
  state& s = *s_;
  for (auto& b : spare) s.spare.put(std::move(b));
  start_stages(s.q, std::max(workers, 1u), read, pass, pass ? prepare : reading{}, s.threads);
  s.threads.emplace_back([&s, take] {
    ::pthread_setname_np(::pthread_self(), "batch-take");
    while (auto b = s.q.take()) {
      take(*b);
      s.spare.put(std::move(b));
    }
  });
}

batch_pipeline::~batch_pipeline() { finish(); }

std::unique_ptr<batch> batch_pipeline::fresh() { return s_->spare.get(); }

void batch_pipeline::put(std::unique_ptr<batch> b) { s_->q.put(std::move(b)); }

std::vector<std::unique_ptr<batch>> batch_pipeline::finish() {
  if (s_->finished) return {};
  s_->finished = true;
  s_->q.close();
  for (auto& t : s_->threads) t.join();
  return s_->spare.all();
}

}  // namespace quorvan::scan
