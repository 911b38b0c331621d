/*
 * Runs the erased stream over a real loopback TCP connection and checks that data, end of stream,
 * timeouts and a WebSocket close come through it as they would over plain TCP. The buffer list is
 * tested first by itself, without I/O. The connection tests pass a coroutine to the fixture's Run,
 * which connects the two ends, drives one io_context on the calling thread and rethrows what the
 * coroutine threw. Both ends share that context, so the coroutine must await its reads and writes:
 * a blocking call that waits for the other end would stop both.
 */
#include "client/views/web/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvex::client::views::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

// Errors come back as the first element of a tuple instead of being thrown, so a test can check an
// expected failure such as eof and still see the byte count.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TEST(BufferList, KeepsTheFirstNonEmptyBuffers) {
  std::string bytes(64, 'x');
  auto piece = [&](std::size_t at, std::size_t n) { return asio::const_buffer(bytes.data() + at, n); };
  constexpr std::size_t kMax = BufferList<asio::const_buffer>::kMaxBuffers;
  struct {
    const char* name;
    std::vector<asio::const_buffer> in;
    std::vector<std::size_t> wantSizes;
  } cases[] = {
      {"none", {}, {}},
      {"only empty ones", {piece(0, 0), piece(1, 0)}, {}},
      {"empty ones left out", {piece(0, 0), piece(0, 3), piece(3, 0), piece(3, 2)}, {3, 2}},
      {"one", {piece(0, 64)}, {64}},
  };
  for (const auto& c : cases) {
    BufferList<asio::const_buffer> list(c.in);
    std::vector<std::size_t> sizes;
    for (const auto& b : list) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.wantSizes) << c.name;
  }

  // Past the bound: the first kMax non-empty buffers, in order.
  std::vector<asio::const_buffer> many;
  // With a bound of 16 this makes 21 pairs of an empty and a one-byte buffer. The empty ones must
  // not use up slots: the list has to hold the bytes at offsets 0 to 15, not just the first eight
  // of them.
  for (std::size_t i = 0; i < kMax + 5; ++i) {
    many.push_back(piece(0, 0));
    many.push_back(piece(i, 1));
  }
  BufferList<asio::const_buffer> list(many);
  std::vector<const void*> starts;
  for (const auto& b : list) starts.push_back(b.data());
  ASSERT_EQ(starts.size(), kMax);
  for (std::size_t i = 0; i < kMax; ++i) EXPECT_EQ(starts[i], bytes.data() + i) << i;
}

// Two ends of a loopback TCP connection: the erased one and its peer.
class ErasedStreamTest : public ::testing::Test {
 protected:
  // Runs body to its end with the erased stream on the accepted side and a plain socket as its
  // peer. body is held by value here because a coroutine lambda reads its captures from the
  // closure, which has to live until the coroutine ends.
  void Run(std::function<awaitable<void>(ErasedStream&, tcp::socket&)> body) {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc_);
    // This blocking connect can finish before accept is called on the same thread, because the
    // system completes the connection in the listening socket's queue. Port 0 above lets the
    // system choose a free port, so parallel runs do not collide.
    client.connect(acceptor.local_endpoint());
    ErasedStream stream{beast::tcp_stream(acceptor.accept())};
    bool done = false;
    std::exception_ptr failure;
    // The exception is kept and rethrown after the loop, so it reaches the test framework from Run
    // and not from inside the context's handler.
    asio::co_spawn(ioc_, body(stream, client), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    // A bound for a hung test, far above what a run takes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(done) << "the test's task did not end";
    if (failure) std::rethrow_exception(failure);
  }

  // A member, so that it outlives the sockets and the stream that Run creates on it.
  asio::io_context ioc_;
};

TEST_F(ErasedStreamTest, AWriteOfManyBuffersArrivesWholeAndInOrder) {
  Run([](ErasedStream& s, tcp::socket& peer) -> awaitable<void> {
    // More buffers than one write takes, so the composed write loops.
    std::vector<std::string> parts;
    std::string want;
    // 55 parts, "0;" to "54;", make 155 bytes. At 16 buffers a call they need at least four writes
    // (16 + 16 + 16 + 7).
    for (int i = 0; i < 3 * 16 + 7; ++i) {
      parts.push_back(std::to_string(i) + ";");
      want += parts.back();
    }
    // Filled in a second loop because the descriptors point into the strings: while parts still
    // grows, a reallocation would move short strings and leave earlier descriptors dangling.
    std::vector<asio::const_buffer> buffers;
    for (const auto& p : parts) {
      buffers.push_back(asio::buffer(p));
      buffers.push_back(asio::const_buffer());
    }
    // The composed write completes once the whole sequence is sent or a write fails, so wn is the
    // sum over the partial writes. A buffer dropped from the list and not offered again would show
    // up here or in the comparison below.
    auto [wec, wn] = co_await asio::async_write(s, buffers, kTuple);
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_EQ(wn, want.size());
    std::string got(want.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(peer, asio::buffer(got), kTuple);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(got, want);
  });
}

TEST_F(ErasedStreamTest, AReadFillsSplitBuffersAndSeesTheEnd) {
  Run([](ErasedStream& s, tcp::socket& peer) -> awaitable<void> {
    co_await asio::async_write(peer, asio::buffer(std::string_view("abcdefghij")), kTuple);
    // Ends only the peer's sending direction. The ten bytes already written are still delivered,
    // and the end of stream follows them.
    peer.shutdown(tcp::socket::shutdown_send);
    char a[3], b[4], c[3];
    // The sizes 3 + 0 + 4 + 3 take exactly the ten bytes sent: "abc", "defg" and "hij". The empty
    // buffer in the middle must neither end the read nor shift what follows.
    std::vector<asio::mutable_buffer> split{asio::buffer(a), asio::mutable_buffer(), asio::buffer(b), asio::buffer(c)};
    auto [ec, n] = co_await asio::async_read(s, split, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4) + std::string(c, 3), "abcdefghij");
    char more;
    // Asks for a real byte, since a read into an empty buffer could complete without touching the
    // socket and would not report the end.
    auto [eec, en] = co_await s.async_read_some(asio::buffer(&more, 1), kTuple);
    EXPECT_EQ(eec, asio::error::eof);
    EXPECT_EQ(en, 0u);
  });
}

TEST_F(ErasedStreamTest, TheTcpStreamsTimeoutEndsARead) {
  Run([](ErasedStream& s, tcp::socket&) -> awaitable<void> {
    // Must be set before the read starts, because the deadline applies to operations begun after
    // it. The peer sends nothing, so the timer is what ends this read.
    s.next_layer().expires_after(std::chrono::milliseconds(20));
    char c;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
    EXPECT_EQ(ec, beast::error::timeout) << ec.message();
    // The timeout closed the connection, as without the erasure.
    EXPECT_FALSE(s.next_layer().socket().is_open());
  });
}

// A WebSocket close from the erased side: the close frame, then the
// teardown, which waits for the peer to end the TCP connection.
TEST_F(ErasedStreamTest, AWebSocketOverItClosesCleanly) {
  Run([](ErasedStream& s, tcp::socket& peer) -> awaitable<void> {
    // Both streams are moved into the WebSocket layers, so s and peer must not be used below. The
    // false argument leaves out support for message compression.
    websocket::stream<ErasedStream, false> server(std::move(s));
    websocket::stream<tcp::socket> client(std::move(peer));
    bool accepted = false;
    bool serverDone = false;
    // Serves as an event, not a clock: it never expires by itself, and cancelling it wakes the
    // waiter.
    asio::steady_timer serverEnded(server.get_executor(), asio::steady_timer::time_point::max());
    // The task uses this coroutine's locals by reference, so this coroutine may not return before
    // the task has finished; the wait at the end ensures that.
    asio::co_spawn(server.get_executor(), [&]() -> awaitable<void> {
      auto [ec] = co_await server.async_accept(kTuple);
      EXPECT_FALSE(ec) << ec.message();
      accepted = !ec;
      co_await server.async_write(asio::buffer(std::string_view("hello")), kTuple);
      // Completes after the close frames are exchanged and the teardown has run, which needs the
      // client to keep reading meanwhile.
      auto [cec] = co_await server.async_close(websocket::close_code::normal, kTuple);
      EXPECT_FALSE(cec) << cec.message();
      serverDone = true;
      serverEnded.cancel();
    }, asio::detached);
    auto [hec] = co_await client.async_handshake("localhost", "/", kTuple);
    EXPECT_FALSE(hec) << hec.message();
    beast::flat_buffer buffer;
    auto [rec, rn] = co_await client.async_read(buffer, kTuple);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
    // This read meets the close frame: the client's layer answers it and reports closed as the
    // error, which lets the server's close finish.
    auto [cec, cn] = co_await client.async_read(buffer, kTuple);
    EXPECT_EQ(cec, websocket::error::closed) << cec.message();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(client.reason().code, websocket::close_code::normal);
    // The flag is checked first because a cancel with no waiter is lost: a wait begun after it
    // would last until the timer's far-off expiry. Both tasks run on one thread, so the flag
    // cannot change between the check and the wait.
    if (!serverDone) co_await serverEnded.async_wait(kTuple);
    EXPECT_TRUE(serverDone);
  });
}

}  // namespace
}  // namespace orvex::client::views::web
