// A mutex for sections held a few hundred nanoseconds at most, taken by threads that each hold
// it for a moment and go on: a thread that finds it held tries again for a little while before
// it sleeps. A sleep and its wake-up cost tens of microseconds, more on a virtual machine; while
// a backlog is read, the counting thread would otherwise sleep each time the firewall's thread
// confirms a ban.
// A capability (thread_annotations.hpp): held through scoped_hold, as a mutex is.
#ifndef THORNWALL_SRC_BASE_BRIEF_MUTEX_HPP
#define THORNWALL_SRC_BASE_BRIEF_MUTEX_HPP

#include <mutex>

#include "thread_annotations.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvan {

class CAPABILITY("mutex") brief_mutex {
 public:
  void lock() ACQUIRE() {
    // About a microsecond of tries, then the ordinary wait.
    for (int tries = 0; tries < 64; ++tries) {
      if (m_.try_lock()) return;
      pause();
    }
    m_.lock();
  }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  std::mutex m_;
};

}  // namespace quorvan

#endif  // THORNWALL_SRC_BASE_BRIEF_MUTEX_HPP
