/*
 * Counts up and down through Add; the call that brings the count to zero wakes every queued Wait,
 * and a Wait begun at zero returns without queuing.
 */
#include "lib/chan/wait_group.h"

#include <stdexcept>

#include "lib/chan/chan.h"

namespace orvex::chan {

void WaitGroup::Add(long n) {
  if (count_ + n < 0) throw std::logic_error("WaitGroup: negative counter");
  count_ += n;
  if (count_ != 0) return;
  while (detail::Entry* e = waiters_.Front()) detail::Waiter::Fire(e);
}

boost::asio::awaitable<void> WaitGroup::Wait() {
  if (count_ == 0) co_return;
  detail::Entry e;
  detail::Waiter w(&e, 1);
  waiters_.PushBack(&e);
  bool woken = co_await w.Wait();
  if (!woken) detail::ThrowAborted();
}

}  // namespace orvex::chan
