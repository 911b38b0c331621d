#pragma once

// What the channel tests share.

#include <boost/asio/io_context.hpp>

namespace orvex::chan::testing {

// Runs every handler that is ready, again and again, until none is.
inline void Drain(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace orvex::chan::testing
