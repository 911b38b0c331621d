#pragma once

// What the channel tests share.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvex::chan::testing {

// Runs every handler that is ready, again and again, until none is.
inline void Drain(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// A loop on a thread of its own (as a data loop is), run until the test lets
// it go.
struct OtherLoop {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~OtherLoop() {
    work.reset();
    thread.join();
  }
};

}  // namespace orvex::chan::testing
