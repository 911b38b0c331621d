/*
 * Sleep awaits a timer of its own, while a Ticker reuses one timer with absolute deadlines, so
 * slow handling of a tick does not shift later ones.
 */
#include "lib/chan/timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace orvex::chan {

boost::asio::awaitable<void> Sleep(Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

Ticker::Ticker(boost::asio::any_io_executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(Clock::now() + period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("Ticker: period must be positive");
}

boost::asio::awaitable<bool> Ticker::Tick() {
  if (stopped_) co_return false;
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Tested before ec, because Stop cancels the wait and that must give false, not throw.
  if (stopped_) co_return false;
  if (ec) throw boost::system::system_error(ec);
  next_ += period_;
  Clock::time_point now = Clock::now();
  // Skips missed ticks in phase: with period 10, next_ 30 and now 57, it adds (2 + 1) * 10, giving
  // 60.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  co_return true;
}

void Ticker::Stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace orvex::chan
