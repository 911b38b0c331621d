#include "client/views/web/deadline.h"

#include <utility>

namespace orvex::client::views::web {

struct Deadline::state : std::enable_shared_from_this<state> {
  state(const boost::asio::any_io_executor& ex, std::function<void()> a) : timer(ex), action(std::move(a)) {}

  void arm(Clock::time_point t) {
    // A wait that fires before t looks again then.
    if (armed && armedAt <= t) return;
    armed = true;
    armedAt = t;
    timer.expires_at(t);
    // A wait replaced by this one may still complete with success: the
    // generation tells it apart.
    timer.async_wait([weak = weak_from_this(), gen = ++generation](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || gen != self->generation) return;
      self->fire();
    });
  }

  void fire() {
    armed = false;
    if (at == Clock::time_point::max()) return;
    if (Clock::now() < at) {
      arm(at);
      return;
    }
    at = Clock::time_point::max();
    passed = true;
    // The action may destroy the deadline's owner: nothing of this runs after it.
    std::function<void()> run = action;
    run();
  }

  boost::asio::steady_timer timer;
  std::function<void()> action;
  Clock::time_point at = Clock::time_point::max();
  Clock::time_point armedAt{};
  bool armed = false;
  bool passed = false;
  std::uint64_t generation = 0;
};

Deadline::Deadline(const boost::asio::any_io_executor& ex, std::function<void()> onPassed)
    : s_(std::make_shared<state>(ex, std::move(onPassed))) {}

Deadline::~Deadline() {
  ++s_->generation;
  s_->timer.cancel();
}

void Deadline::At(Clock::time_point t) {
  s_->at = t;
  s_->passed = false;
  if (t != Clock::time_point::max()) s_->arm(t);
}

void Deadline::Never() {
  s_->at = Clock::time_point::max();
  s_->passed = false;
  // No wait is left behind: a loop with nothing else to do can end.
  if (s_->armed) {
    s_->armed = false;
    ++s_->generation;
    s_->timer.cancel();
  }
}

bool Deadline::Passed() const { return s_->passed; }

}  // namespace orvex::client::views::web
