/*
 * Events wait in the deque; the channel carries no event and just wakes the task in Next, which
 * then looks at the deque again.
 */
#include "client/views/term/screen.h"

#include <utility>

namespace orvex::client::views::term {

Screen::~Screen() = default;

void EventQueue::Push(Event e) {
  if (ended_ || pending_.size() >= kMaxPending) return;
  pending_.push_back(std::move(e));
  int one = 1;
  arrived_.TrySend(one);
}

void EventQueue::End() {
  ended_ = true;
  arrived_.Close();
}

boost::asio::awaitable<std::optional<Event>> EventQueue::Next() {
  for (;;) {
    if (!pending_.empty()) {
      Event e = std::move(pending_.front());
      pending_.pop_front();
      co_return e;
    }
    // Tested after the deque, so End cuts off nothing queued.
    if (ended_) co_return std::nullopt;
    co_await arrived_.Recv();
  }
}

}  // namespace orvex::client::views::term
