#pragma once

// A name look-up whose every failure comes back as its error. Asio looks
// names up on a resolver thread that it starts with a loop's first look-up,
// and throws when the thread cannot start (no address space for its stack)
// or the look-up service cannot be set up.
// Begun from a coroutine's co_await, the throw escapes the coroutine and
// ends the loop's run; begun with a plain handler, as here, it is caught.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/resolver_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace orvex::conn {

template <typename Protocol>
using Resolved = std::pair<boost::system::error_code, typename Protocol::resolver::results_type>;

// Looks host and service up for Protocol (boost::asio::ip::tcp or udp); the
// result comes back on the calling task's loop. A cancelled task gets
// operation_aborted; the look-up itself cannot be stopped once it runs.
template <typename Protocol>
boost::asio::awaitable<Resolved<Protocol>> Resolve(std::string host, std::string service,
                                                   boost::asio::ip::resolver_base::flags flags = {}) {
  using Results = typename Protocol::resolver::results_type;
  struct lookup {
    explicit lookup(const boost::asio::any_io_executor& ex)
        : wake(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    bool done = false;
    boost::system::error_code ec;
    Results found;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  // A loop's first resolver sets Asio's look-up service up, which throws
  // when its parts (a scheduler, its mutex and event) cannot be made.
  std::optional<typename Protocol::resolver> resolver;
  auto l = std::make_shared<lookup>(ex);
  try {
    resolver.emplace(ex);
    resolver->async_resolve(host, service, flags, [l](boost::system::error_code ec, Results found) {
      l->done = true;
      l->ec = ec;
      l->found = std::move(found);
      l->wake.cancel();
    });
  } catch (const boost::system::system_error& e) {
    co_return Resolved<Protocol>(e.code(), Results());
  }
  co_await l->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!l->done) co_return Resolved<Protocol>(boost::asio::error::operation_aborted, Results());
  co_return Resolved<Protocol>(l->ec, std::move(l->found));
}

}  // namespace orvex::conn
