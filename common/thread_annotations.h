// Clang's thread-safety annotations, as LevelDB and Abseil use them: shared
// state names the lock that guards it (GUARDED_BY) and a function the locks
// it must be called with (REQUIRES), so that clang's -Wthread-safety checks
// every access where a comment could only ask. Other compilers read them as
// nothing. Mutex and MutexLock are std::mutex and std::lock_guard that the
// analysis knows; a condition variable waits on a Mutex through
// std::condition_variable_any.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VELLUMARK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELLUMARK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELLUMARK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELLUMARK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELLUMARK_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) VELLUMARK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELLUMARK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELLUMARK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELLUMARK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace vellumark {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace vellumark
