#pragma once

// A fan-out hub. Its own task serves three unbuffered queues, one event at
// a time: registrations, removals and input. Each input value is sent to
// every listener in registration order, and each send waits until that
// listener takes the value; while it delivers, the hub takes nothing else,
// so a slow listener slows every publisher behind it.
//
// A listener that leaves must keep taking values from its queue until
// UnReg has returned, or the hub (and UnReg) wait for it forever.
//
// The hub's task lives as long as its io_context. It ends early only if
// someone closes the input queue (it would otherwise spin on the closed
// queue); closing is not part of the hub's use.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "lib/chan/chan.h"
#include "lib/chan/spawn.h"

namespace orvex::util {

template <typename T>
class Broadcast {
 public:
  // Starts the hub's task on ex.
  explicit Broadcast(boost::asio::any_io_executor ex) { chan::Spawn(std::move(ex), serve(reg_, unreg_, in_)); }

  // A new listener queue, once the hub has registered it.
  boost::asio::awaitable<chan::Chan<T>> Reg() const {
    chan::Chan<T> listener;
    co_await reg_.Send(listener);
    co_return listener;
  }

  // Returns once the hub has dropped every registration of listener. The
  // queue is not closed.
  boost::asio::awaitable<void> UnReg(chan::Chan<T> listener) const { co_await unreg_.Send(std::move(listener)); }

  // The input queue: a send completes when the hub has taken the value,
  // before it is delivered.
  chan::Chan<T> In() const { return in_; }

 private:
  static boost::asio::awaitable<void> serve(chan::Chan<chan::Chan<T>> reg, chan::Chan<chan::Chan<T>> unreg,
                                            chan::Chan<T> in) {
    std::vector<chan::Chan<T>> listeners;
    for (;;) {
      std::optional<T> value;
      bool closed = false;
      co_await chan::Select(chan::OnRecv(reg,
                                         [&](std::optional<chan::Chan<T>> l) {
                                           if (l) {
                                             listeners.push_back(std::move(*l));
                                           } else {
                                             closed = true;
                                           }
                                         }),
                            chan::OnRecv(unreg,
                                         [&](std::optional<chan::Chan<T>> l) {
                                           if (l) {
                                             std::erase(listeners, *l);
                                           } else {
                                             closed = true;
                                           }
                                         }),
                            chan::OnRecv(in, [&](std::optional<T> v) {
                              closed = !v;
                              value = std::move(v);
                            }));
      if (closed) co_return;
      if (!value) continue;
      for (const chan::Chan<T>& l : listeners) co_await l.Send(*value);
    }
  }

  chan::Chan<chan::Chan<T>> reg_;
  chan::Chan<chan::Chan<T>> unreg_;
  chan::Chan<T> in_;
};

}  // namespace orvex::util
