// Mutexes that clang's thread-safety analysis can follow (see
// thread_annotations.h), and the scoped guards that go with them.
//
// libstdc++'s std::mutex and std::lock_guard carry no capability attributes,
// so with them the analysis cannot tell which lock a function holds. Mutex
// is a std::mutex with annotations and nothing more: same size, same
// behaviour, same cost. Lock it with MutexLock:
//
//   Mutex mu_;
//   std::condition_variable cv_;
//   std::deque<Job> jobs_ TESSARO_GUARDED_BY(mu_);
//
//   Job Take() TESSARO_EXCLUDES(mu_) {
//     MutexLock lock(&mu_);
//     cv_.wait(lock.native(), [&]() TESSARO_REQUIRES(mu_) { return !jobs_.empty(); });
//     Job job = std::move(jobs_.front());
//     jobs_.pop_front();
//     return job;
//   }
//
// Condition variables: waits stay on std::condition_variable, and on
// Clock::WaitFor, which takes the std::unique_lock<std::mutex> of such a
// wait. MutexLock owns exactly that lock over Mutex::native() and lends it
// to the wait through MutexLock::native(); the wait releases and retakes the
// mutex inside, so to the analysis it is held before and after, as it is to
// the code around the wait. The predicate is a function of its own to the
// analysis and says that it runs under the lock (TESSARO_REQUIRES, as
// above). std::condition_variable_any could wait on a Mutex directly, but
// it takes a mutex of its own on every wait and notify, which the waits of
// this library have no need for.
//
// Thread-safety: these are synchronisation primitives; none is re-entrant.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_MUTEX_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_MUTEX_H_

#include <mutex>
#include <shared_mutex>

#include "common/thread_annotations.h"

namespace tessaro_protocol {

class TESSARO_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TESSARO_ACQUIRE() { mu_.lock(); }
  void Unlock() TESSARO_RELEASE() { mu_.unlock(); }
  bool TryLock() TESSARO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds the mutex, for code
  // that knows so by other means (a callback its caller runs under the
  // lock). Checks nothing at run time.
  void AssertHeld() const TESSARO_ASSERT_CAPABILITY(this) {}

  // The standard's names, so that a Mutex is Lockable (std::scoped_lock,
  // std::condition_variable_any). The analysis does not see the locks that
  // standard guards take: prefer MutexLock.
  void lock() TESSARO_ACQUIRE() { mu_.lock(); }
  void unlock() TESSARO_RELEASE() { mu_.unlock(); }
  bool try_lock() TESSARO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The std::mutex itself, for std::unique_lock and std::condition_variable.
  // MutexLock::native() is the usual way to one.
  std::mutex& native() TESSARO_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock.
class TESSARO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) TESSARO_ACQUIRE(mu) : lock_(mu->native()) {}
  ~MutexLock() TESSARO_RELEASE() {}

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex before the end of the scope, and takes it again.
  // The destructor releases it only if it is held then.
  void Unlock() TESSARO_RELEASE() { lock_.unlock(); }
  void Lock() TESSARO_ACQUIRE() { lock_.lock(); }

  // The lock to hand to a condition-variable wait (cv.wait(lock.native()),
  // Clock::WaitFor). Nothing else may unlock it: the analysis would not see.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Releases a held Mutex for its scope and takes it again at the end, also
// when the scope is left by an exception: for a function that needs the lock
// (TESSARO_REQUIRES) but must call out without it.
class TESSARO_SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex* mu) TESSARO_RELEASE(mu) : mu_(mu) { mu_->Unlock(); }
  // Annotated as a release: that is how the analysis ends the scope of any
  // guard; for this one the end of scope means "held again".
  ~MutexUnlock() TESSARO_RELEASE() { mu_->Lock(); }

  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex* const mu_;
};

// A reader-writer mutex (std::shared_mutex): many readers or one writer.
class TESSARO_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() TESSARO_ACQUIRE() { mu_.lock(); }
  void Unlock() TESSARO_RELEASE() { mu_.unlock(); }
  void ReaderLock() TESSARO_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() TESSARO_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class TESSARO_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) TESSARO_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() TESSARO_RELEASE() { mu_->Unlock(); }

  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex shared (as a reader) for its scope.
class TESSARO_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) TESSARO_ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_->ReaderLock();
  }
  ~ReaderMutexLock() TESSARO_RELEASE() { mu_->ReaderUnlock(); }

  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_MUTEX_H_
