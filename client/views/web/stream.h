#pragma once

// The stream the inspector's HTTP server and WebSocket feed run on: a TCP
// stream (with its timeouts) reached through one read and one write whose
// buffers and completion handlers are erased. Beast instantiates its
// socket machinery per buffer sequence and handler type, dozens of times
// over for the HTTP reader, the serializer and the WebSocket frames; through
// this stream it is built once for reads and once for writes. Off the data
// path: the inspector's few requests pay a copy of up to kMaxBuffers buffer
// descriptors and a handler allocation per operation.

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace orvex::client::views::web {

// A fixed array of buffer descriptors taken from any buffer sequence: its
// first non-empty buffers, at most kMaxBuffers of them. A read or write of
// "some" bytes may move fewer than the sequence holds, so what is left out
// is read or written by the caller's next call.
template <typename Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMaxBuffers = 16;

  template <typename Sequence>
  explicit BufferList(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
         it != end && n_ < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() > 0) list_[n_++] = b;
    }
  }

  const Buffer* begin() const { return list_.data(); }
  const Buffer* end() const { return list_.data() + n_; }

 private:
  std::array<Buffer, kMaxBuffers> list_{};
  std::size_t n_ = 0;
};

class ErasedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using CloseHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit ErasedStream(boost::beast::tcp_stream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  // The TCP stream: its timeouts apply to every read and write made here.
  boost::beast::tcp_stream& next_layer() noexcept { return stream_; }

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [](IoHandler h, ErasedStream* self, const BufferList<boost::asio::mutable_buffer>& b) {
          self->readSome(b, std::move(h));
        },
        token, this, BufferList<boost::asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [](IoHandler h, ErasedStream* self, const BufferList<boost::asio::const_buffer>& b) {
          self->writeSome(b, std::move(h));
        },
        token, this, BufferList<boost::asio::const_buffer>(buffers));
  }

  // Beast's WebSocket layer's way to end the connection (see teardown below).
  void AsyncTeardown(boost::beast::role_type role, CloseHandler handler);
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec);

 private:
  void readSome(const BufferList<boost::asio::mutable_buffer>& buffers, IoHandler handler);
  void writeSome(const BufferList<boost::asio::const_buffer>& buffers, IoHandler handler);

  boost::beast::tcp_stream stream_;
};

// Found by argument-dependent lookup from Beast's WebSocket layer, which
// the tests run over this stream: a close shuts the TCP stream down as it
// would without this layer.
void teardown(boost::beast::role_type role, ErasedStream& stream, boost::system::error_code& ec);
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, ErasedStream& stream, TeardownHandler&& handler) {
  stream.AsyncTeardown(role, ErasedStream::CloseHandler(std::forward<TeardownHandler>(handler)));
}

}  // namespace orvex::client::views::web
