#pragma once

// Waiting for time on the loop. A sleep is an awaited timer, never a
// blocking call: other tasks run meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace orvex::chan {

using Clock = std::chrono::steady_clock;

// Waits for d on the calling task's executor. Cancelling it throws
// system_error(operation_aborted), as any Asio wait does.
boost::asio::awaitable<void> Sleep(Clock::duration d);

// Ticks every period, counted from its creation. A tick that comes due while
// nobody waits is kept (one at most, like a one-slot queue); ticks missed
// beyond that are dropped, and the phase is kept. Loop-confined.
class Ticker {
 public:
  Ticker(boost::asio::any_io_executor ex, Clock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick: true on a tick, false once stopped.
  boost::asio::awaitable<bool> Tick();
  // Stops ticking and wakes a waiting Tick with false.
  void Stop();
  bool Stopped() const { return stopped_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace orvex::chan
