#pragma once

// The inspector's one way to bound the time of a step: a deadline that is
// a stored time, watched by one timer. Setting or pushing it costs no
// system call; the timer, armed for the time it was set to, looks again
// when it fires and re-arms for a time pushed forward meanwhile (as the
// connections' deadlines do). When the time passes the deadline's action
// runs once: it closes or drops what the step was waiting on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvex::client::views::web {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The action runs on the executor's loop; the deadline is not set.
  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> onPassed);
  // The action never runs after this.
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void After(Clock::duration d) { At(Clock::now() + d); }
  void At(Clock::time_point t);
  // Unset; the timer's wait is cancelled.
  void Never();
  // True once the action ran for the time last set.
  bool Passed() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace orvex::client::views::web
