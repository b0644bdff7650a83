// File: util/mutex.h
//
// The lock types of the tree, annotated so that clang's thread-safety pass
// (scripts/thread-safety) checks every GUARDED_BY and every
// EXCLUSIVE_LOCKS_REQUIRED against the locks actually held:
//
//   Mutex, with MutexLock (held for a scope) and MutexUnlock (let go for a
//   scope inside one that holds it);
//   SharedMutex, with WriterMutexLock and ReaderMutexLock;
//   CondVar, waited on with a held Mutex, with or without a deadline.
//
// No other lock type is used in src/: a std::mutex would be invisible to the
// pass. Waits with a condition are written as loops over the guarded state,
// so the condition is read where the pass can see the lock held:
//
//   MutexLock lock(&mu_);
//   while (!ready_) {
//     if (!changed_.WaitUntil(&mu_, deadline)) break;
//   }
//
// Thread-safe, as locks are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "util/thread_annotations.h"

namespace kelto {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes the lock when it is free; true when it was taken.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Says that a MutexLock takes over a Mutex the caller already holds.
struct AdoptLockTag {};
inline constexpr AdoptLockTag kAdoptLock{};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  // Takes over `mu`, held by the caller (after TryLock, say), and lets go
  // of it at the end of the scope.
  MutexLock(Mutex* mu, AdoptLockTag) EXCLUSIVE_LOCKS_REQUIRED(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Lets go of a held Mutex from construction to the end of the scope, for
// slow work in the middle of a locked section; takes it again on the way
// out, also when an exception leaves the scope.
//
//   MutexLock lock(&mu_);
//   Job job = TakeJob();
//   {
//     MutexUnlock unlocked(&mu_);
//     job();
//   }
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex* mu) RELEASE(mu) : mu_(mu) { mu_->Unlock(); }
  // Ending the scope ends the unlocked stretch, hence RELEASE.
  ~MutexUnlock() RELEASE() { mu_->Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex* const mu_;
};

// A lock held by one writer or by any number of readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively from construction to the end of the scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() RELEASE() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex shared from construction to the end of the scope: the
// guarded fields may be read, not written.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() RELEASE() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable waited on with a held Mutex. Every wait lets go of
// the Mutex while it sleeps and holds it again on return, and may return
// without a signal, so callers wait in a loop over their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until `deadline` of its clock (steady or system) at most: false
  // when the deadline passed without a signal.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    std::cv_status woken = cv_.wait_until(lock, deadline);
    lock.release();
    return woken == std::cv_status::no_timeout;
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kelto
