/*
 * Hands one lock from task to task: a Lock that finds it taken queues an entry held in its own
 * coroutine frame, and Unlock wakes the front entry or, with none queued, clears the flag.
 */
#include "lib/chan/mutex.h"

#include <cassert>

#include "lib/chan/chan.h"

namespace orvex::chan {

LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    Unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void LockGuard::Unlock() {
  // m_ is already null when the mutex is unlocked, so a second Unlock or the destructor does
  // nothing.
  if (m_) std::exchange(m_, nullptr)->Unlock();
}

Mutex::~Mutex() { assert(waiters_.Empty() && "Mutex destroyed while tasks wait on it"); }

boost::asio::awaitable<void> Mutex::Lock() {
  if (TryLock()) co_return;
  detail::Entry e;
  detail::Waiter w(&e, 1);
  waiters_.PushBack(&e);
  // Unlock hands the lock over directly, so locked_ stays set for us.
  bool woken = co_await w.Wait();
  if (!woken) detail::ThrowAborted();
}

bool Mutex::TryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::Unlock() {
  if (detail::Entry* e = waiters_.Front()) {
    detail::Waiter::Fire(e);
  } else {
    locked_ = false;
  }
}

boost::asio::awaitable<LockGuard> Mutex::Scoped() {
  co_await Lock();
  co_return LockGuard(*this);
}

}  // namespace orvex::chan
