// Locks the compiler checks. clang's thread-safety analysis (-Wthread-safety) proves at build time
// that every member marked GUARDED_BY(m) is touched only while m is held, and that a function
// marked REQUIRES(m) is only called with it held. The standard library's mutex carries no such
// marks, so the daemon locks through the thin types below; under other compilers the marks are
// empty and the types cost what std::mutex and std::unique_lock cost.
//
// A condition variable waits on waiting_hold::native(). Write the wait as a loop in the function
// that holds the lock (while (!ready) cv.wait(hold.native());), not with a predicate lambda: the
// analysis cannot see that a lambda runs under the caller's lock.
#ifndef THORNWALL_SRC_BASE_THREAD_ANNOTATIONS_HPP
#define THORNWALL_SRC_BASE_THREAD_ANNOTATIONS_HPP

#include <mutex>

#if defined(__clang__)
#define THORNWALL_TSA(x) __attribute__((x))
#else
#define THORNWALL_TSA(x)
#endif

#define CAPABILITY(x) THORNWALL_TSA(capability(x))
#define SCOPED_CAPABILITY THORNWALL_TSA(scoped_lockable)
#define GUARDED_BY(x) THORNWALL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) THORNWALL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) THORNWALL_TSA(acquired_before(__VA_ARGS__))
#define REQUIRES(...) THORNWALL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THORNWALL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THORNWALL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THORNWALL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) THORNWALL_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THORNWALL_TSA(no_thread_safety_analysis)

namespace quorvan {

// std::mutex, as a capability the analysis knows.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // For a condition variable's wait only: the analysis does not follow it.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a lock for its scope, as std::lock_guard does; unlock() lets it go early.
template <class Lockable>
class SCOPED_CAPABILITY scoped_hold {
 public:
  explicit scoped_hold(Lockable& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~scoped_hold() RELEASE() {
    if (held_) m_.unlock();
  }
  scoped_hold(const scoped_hold&) = delete;
  scoped_hold& operator=(const scoped_hold&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }

 private:
  Lockable& m_;
  bool held_ = true;
};

// Holds a mutex for its scope while letting a condition variable release and retake it, as
// std::unique_lock does; unlock() and lock() let it go and take it again by hand.
class SCOPED_CAPABILITY waiting_hold {
 public:
  explicit waiting_hold(mutex& m) ACQUIRE(m) : hold_(m.native()) {}
  ~waiting_hold() RELEASE() {}
  waiting_hold(const waiting_hold&) = delete;
  waiting_hold& operator=(const waiting_hold&) = delete;

  void lock() ACQUIRE() { hold_.lock(); }
  void unlock() RELEASE() { hold_.unlock(); }
  std::unique_lock<std::mutex>& native() { return hold_; }

 private:
  std::unique_lock<std::mutex> hold_;
};

}  // namespace quorvan

#endif  // THORNWALL_SRC_BASE_THREAD_ANNOTATIONS_HPP
