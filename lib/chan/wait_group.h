#pragma once

// Counts running tasks so that a shutdown can wait for all of them.
// Loop-confined; must outlive the tasks waiting on it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "lib/chan/waiter.h"

namespace orvex::chan {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative); reaching zero wakes every Wait. Going
  // below zero throws std::logic_error and leaves the count unchanged.
  void Add(long n);
  void Done() { Add(-1); }
  // Waits until the count is zero.
  boost::asio::awaitable<void> Wait();
  long Count() const { return count_; }

 private:
  detail::EntryList waiters_;
  long count_ = 0;
};

}  // namespace orvex::chan
