#pragma once

// A channel between loops on different threads: the one way a task on one
// loop hands a value to a task on another. Unbuffered like Chan: a Send
// completes only when a receiver has taken the value, so the value is moved
// from the sender's task to the receiver's, and neither keeps a share of it.
// Each side resumes on its own loop. Several senders and receivers, on any
// loops, are served in turn.
//
// Unlike the rest of lib/chan this is safe to use from any thread; it is
// built on Asio's concurrent channel. There is no close (Asio's cannot wake
// a waiting send safely while another may be starting): whoever waits on a
// crossing relies on its partner to come, as a join's owner relies on the
// join to report.

#include <list>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvex::chan {

namespace detail {

// Asio's channels keep their buffer in a std::deque, which takes more than
// half a KiB even while empty; a crossing buffers nothing, and every join
// on a data loop keeps one for as long as it runs.
template <typename... Signatures>
struct crossingTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = crossingTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};

}  // namespace detail

template <typename T>
class Crossing {
 public:
  // A new, open channel. ex: any executor; the channel only needs one to
  // exist, each operation completes on the executor of the task awaiting it.
  explicit Crossing(const boost::asio::any_io_executor& ex) : ch_(std::make_shared<channel>(ex, 0)) {}

  // Waits until a receiver (on any loop) has taken v.
  boost::asio::awaitable<void> Send(T v) const {
    std::shared_ptr<channel> ch = ch_;
    co_await ch->async_send(boost::system::error_code(), std::move(v), boost::asio::use_awaitable);
  }

  // Ends the waits on the channel (each fails with "operation aborted"),
  // for an owner that goes away once no send can come any more: a task
  // still waiting to receive then lets go of its share of the channel.
  void Cancel() const { ch_->cancel(); }

  // Waits for a value sent from any loop.
  boost::asio::awaitable<T> Recv() const {
    std::shared_ptr<channel> ch = ch_;
    T v = co_await ch->async_receive(boost::asio::use_awaitable);
    co_return v;
  }

 private:
  using channel = boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, detail::crossingTraits<>,
                                                                     void(boost::system::error_code, T)>;
  std::shared_ptr<channel> ch_;
};

}  // namespace orvex::chan
