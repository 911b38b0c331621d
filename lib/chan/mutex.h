#pragma once

// An async mutex for tasks on the loop: Lock waits without blocking the
// thread, and the lock passes to waiters in the order they asked (FIFO).
// Holding it across co_await is the point: a connection's write lock keeps
// a frame's two writes together.
//
// Loop-confined. The mutex must outlive the tasks waiting on it. A Lock
// cancelled while waiting throws system_error(operation_aborted) and does
// not hold the lock.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "lib/chan/waiter.h"

namespace orvex::chan {

class Mutex;

// Holds a Mutex until destroyed or Unlock()ed.
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(Mutex& m) : m_(&m) {}
  LockGuard(LockGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { Unlock(); }

  void Unlock();
  bool OwnsLock() const { return m_ != nullptr; }

 private:
  Mutex* m_ = nullptr;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  boost::asio::awaitable<void> Lock();
  bool TryLock();
  // Passes the lock to the longest waiting task, if any.
  void Unlock();
  // Lock, returning a guard that unlocks.
  boost::asio::awaitable<LockGuard> Scoped();

  bool Locked() const { return locked_; }

 private:
  detail::EntryList waiters_;
  bool locked_ = false;
};

}  // namespace orvex::chan
