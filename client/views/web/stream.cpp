#include "client/views/web/stream.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace orvex::client::views::web {

namespace {

// An erased handler as the TCP stream's operations take it. The stream's
// executor stands in for the handler's own, whose erased form lacks what
// those operations ask of an executor: every task runs on the one loop, so
// both are the loop's. Cancellation still reaches the operation.
template <typename Handler>
struct onLoop {
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  executor_type get_executor() const noexcept { return ex; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return h.get_cancellation_slot(); }

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(h)(std::forward<Args>(args)...);
  }

  Handler h;
  executor_type ex;
};

}  // namespace

void ErasedStream::readSome(const BufferList<boost::asio::mutable_buffer>& buffers, IoHandler handler) {
  stream_.async_read_some(buffers, onLoop<IoHandler>{std::move(handler), stream_.get_executor()});
}

void ErasedStream::writeSome(const BufferList<boost::asio::const_buffer>& buffers, IoHandler handler) {
  stream_.async_write_some(buffers, onLoop<IoHandler>{std::move(handler), stream_.get_executor()});
}

void ErasedStream::AsyncTeardown(boost::beast::role_type role, CloseHandler handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream_, onLoop<CloseHandler>{std::move(handler), stream_.get_executor()});
}

void ErasedStream::Teardown(boost::beast::role_type role, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream_, ec);
}

void teardown(boost::beast::role_type role, ErasedStream& stream, boost::system::error_code& ec) {
  stream.Teardown(role, ec);
}

}  // namespace orvex::client::views::web
