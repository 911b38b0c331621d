/*
 * Checks the WebSocket code at two levels: the frame reader, frame head and upgrade answer over
 * plain strings, and a whole WebSocket over a loopback TCP connection. In the string tests, frames
 * are built as a page would send them and the reader's events are flattened into one string, so a
 * table row compares bytes with text. The socket tests share a fixture that finishes the upgrade
 * first, then hands the test body the WebSocket and the page's raw socket. Both ends run on one
 * io_context and one thread, so a body must await its socket operations: a blocking call would
 * stall the other end.
 */
#include "client/views/web/websocket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/version.hpp>

namespace orvex::client::views::web {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// Hands the error back as a value. With plain use_awaitable an expected end of stream would throw
// and end the test body.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A client frame: the head as given (first byte, then the length byte and
// any extended length, without the mask bit), masked with a fixed key.
std::string clientFrame(std::string head, std::string_view payload, bool masked = true) {
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string out = std::move(head);
  if (!masked) return out.append(payload);
  // The mask bit shares a byte with the 7-bit length, so 126 becomes 0xFE and the extended length
  // after it stays as given. The head must therefore hold at least two bytes.
  out[1] = static_cast<char>(out[1] | 0x80);
  out.append(reinterpret_cast<const char*>(key), 4);
  // The key repeats every four bytes and starts afresh with each frame: 'h' (0x68) at index 0 goes
  // out as 0x68 ^ 0x37 = 0x5F, and index 4 uses 0x37 again.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// Takes ints so that values above 0x7F need no casts, and keeps zero bytes, at which a string made
// from a plain literal would end.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Drains the reader until it needs more input or fails, and writes each event as text. A failure
// has to end the loop, because a failed reader reports kFail on each further call and never
// kNeedMore.
std::string kinds(WsFrameReader& r) {
  std::string out;
  for (;;) {
    WsEvent e = r.Next();
    switch (e.kind) {
      // Not an error: the events so far are returned, and the caller may append more bytes and
      // call again, joining the results.
      case WsEvent::kNeedMore:
        return out;
      case WsEvent::kMessage:
        out += (e.text ? "text:" : "binary:") + e.payload + ";";
        break;
      case WsEvent::kPing:
        out += "ping:" + e.payload + ";";
        break;
      case WsEvent::kPong:
        out += "pong:" + e.payload + ";";
        break;
      case WsEvent::kClose:
        out += "close:" + std::to_string(e.closeCode) + ":" + e.payload + ";";
        break;
      case WsEvent::kFail:
        return out + "fail:" + std::to_string(e.closeCode) + ":" + e.error;
    }
  }
}

TEST(WsFrameReader, ReadsClientFrames) {
  // Leaves room for the 65536-byte message. The two cases over the limit miss it by one: 0x11171
  // is 70001, and so is 65536 + 0x1171 (4465).
  constexpr std::size_t kMax = 70000;
  const std::string big16(300, 'a');
  // The smallest size for which the 64-bit length is the shortest form; 300 above is 0x012C and
  // takes the 16-bit one.
  const std::string big64(65536, 'b');
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"text", clientFrame(bytes({0x81, 5}), "hello"), "text:hello;"},
      {"binary", clientFrame(bytes({0x82, 2}), bytes({0x00, 0xFF})), "binary:" + bytes({0x00, 0xFF}) + ";"},
      {"empty text", clientFrame(bytes({0x81, 0}), ""), "text:;"},
      {"ping and pong", clientFrame(bytes({0x89, 2}), "hi") + clientFrame(bytes({0x8A, 0}), ""), "ping:hi;pong:;"},
      {"close with code and reason", clientFrame(bytes({0x88, 5}), bytes({0x03, 0xE9}) + "bye"), "close:1001:bye;"},
      {"close without code", clientFrame(bytes({0x88, 0}), ""), "close:0:;"},
      {"close with an application code", clientFrame(bytes({0x88, 2}), bytes({0x0F, 0xA0})), "close:4000:;"},
      {"fragmented, a ping between",
       clientFrame(bytes({0x01, 3}), "abc") + clientFrame(bytes({0x89, 0}), "") + clientFrame(bytes({0x00, 2}), "de") +
           clientFrame(bytes({0x80, 1}), "f"),
       "ping:;text:abcdef;"},
      {"16-bit length", clientFrame(bytes({0x82, 126, 0x01, 0x2C}), big16), "binary:" + big16 + ";"},
      {"64-bit length", clientFrame(bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}), big64), "binary:" + big64 + ";"},
      {"unmasked", clientFrame(bytes({0x81, 2}), "hi", false), "fail:1002:unmasked frame"},
      {"reserved bit 1", clientFrame(bytes({0xC1, 2}), "hi"), "fail:1002:reserved bits set"},
      {"reserved bit 3", clientFrame(bytes({0x91, 2}), "hi"), "fail:1002:reserved bits set"},
      {"opcode 3", clientFrame(bytes({0x83, 0}), ""), "fail:1002:unknown opcode"},
      {"opcode 0xB", clientFrame(bytes({0x8B, 0}), ""), "fail:1002:unknown opcode"},
      {"continuation first", clientFrame(bytes({0x80, 1}), "x"), "fail:1002:continuation outside a message"},
      {"message inside a message", clientFrame(bytes({0x01, 1}), "x") + clientFrame(bytes({0x81, 1}), "y"),
       "fail:1002:new message inside a fragmented one"},
      {"fragmented ping", clientFrame(bytes({0x09, 0}), ""), "fail:1002:fragmented control frame"},
      {"long ping", clientFrame(bytes({0x89, 126, 0, 126}), std::string(126, 'p')),
       "fail:1002:control frame too long"},
      {"16-bit length under 126", clientFrame(bytes({0x82, 126, 0, 5}), "hello"),
       "fail:1002:length not in its shortest form"},
      {"64-bit length under 65536", clientFrame(bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 1, 0}), ""),
       "fail:1002:length not in its shortest form"},
      {"64-bit length with the top bit", clientFrame(bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), ""),
       "fail:1002:length not in its shortest form"},
      // Refused from the head alone: the payload is never waited for.
      {"over the limit in one frame", clientFrame(bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x71}), ""),
       "fail:1009:message too big"},
      {"over the limit in fragments",
       clientFrame(bytes({0x02, 127, 0, 0, 0, 0, 0, 1, 0, 0}), big64) +
           clientFrame(bytes({0x80, 126, 0x11, 0x71}), ""),
       "fail:1009:message too big"},
      {"close of one byte", clientFrame(bytes({0x88, 1}), bytes({0x03})), "fail:1002:close frame of one byte"},
      {"close code 1005", clientFrame(bytes({0x88, 2}), bytes({0x03, 0xED})), "fail:1002:invalid close code"},
      {"close code 999", clientFrame(bytes({0x88, 2}), bytes({0x03, 0xE7})), "fail:1002:invalid close code"},
      {"close code 2000", clientFrame(bytes({0x88, 2}), bytes({0x07, 0xD0})), "fail:1002:invalid close code"},
      {"close reason not UTF-8", clientFrame(bytes({0x88, 3}), bytes({0x03, 0xE8, 0xFF})),
       "fail:1007:close reason not UTF-8"},
      {"text not UTF-8", clientFrame(bytes({0x81, 2}), bytes({0xC3, 0x28})), "fail:1007:text message not UTF-8"},
      {"UTF-8 split across fragments", clientFrame(bytes({0x01, 1}), bytes({0xC3})) +
                                           clientFrame(bytes({0x80, 1}), bytes({0xA9})),
       "text:\xC3\xA9;"},
  };
  for (const auto& c : cases) {
    // Each case gets fresh readers, since a failure or an unfinished message would carry over into
    // the next one.
    WsFrameReader whole(kMax);
    whole.Append(c.in);
    EXPECT_EQ(kinds(whole), c.want) << c.name;
    // Byte by byte the reader finds the same.
    WsFrameReader split(kMax);
    std::string got;
    for (char b : c.in) {
      // The view covers only the loop variable, so this pass also relies on the reader keeping its
      // own copy of an unfinished frame.
      split.Append(std::string_view(&b, 1));
      got += kinds(split);
      // A frame can fail on its head with payload bytes still to come; going on would add the same
      // failure text once more for each of them.
      if (got.find("fail:") != std::string::npos) break;
    }
    EXPECT_EQ(got, c.want) << c.name << " byte by byte";
  }
}

TEST(WsFrameReader, StaysFailed) {
  WsFrameReader r(100);
  r.Append(clientFrame(bytes({0x81, 1}), "x", false));
  EXPECT_EQ(r.Next().kind, WsEvent::kFail);
  // A well-formed frame must not revive the reader: the second Next still reports the first
  // failure and its code.
  r.Append(clientFrame(bytes({0x81, 1}), "x"));
  WsEvent e = r.Next();
  EXPECT_EQ(e.kind, WsEvent::kFail);
  EXPECT_EQ(e.closeCode, kWsCloseProtocolError);
}

// Sizes up to 125 sit in the second byte itself; 126 and 127 there announce a 16-bit or 64-bit
// big-endian length. The cases stand on both sides of each switch, and the last has distinct bytes
// that show their order.
TEST(WsFrameHead, UsesTheShortestLength) {
  struct {
    std::uint64_t size;
    std::string want;
  } cases[] = {
      {0, bytes({0x81, 0})},
      {125, bytes({0x81, 125})},
      {126, bytes({0x81, 126, 0, 126})},
      {65535, bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {0x0102030405ULL, bytes({0x81, 127, 0, 0, 0, 1, 2, 3, 4, 5})},
  };
  for (const auto& c : cases) {
    // Ten bytes is the longest head without a mask key: two fixed bytes and a 64-bit length. Only
    // the first n are compared.
    std::array<unsigned char, 10> head{};
    std::size_t n = WsFrameHead(WsOpcode::kText, c.size, head);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.data()), n), c.want) << c.size;
  }
}

TEST(WsUpgradeAnswer, IsTheAnswerPagesGet) {
  Request req(boost::beast::http::verb::get, "/_ws", 11);
  req.set(boost::beast::http::field::host, "127.0.0.1:4040");
  req.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  // The key and its accept value are RFC 6455's own example.
  EXPECT_EQ(WsUpgradeAnswer(req),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Server: Boost.Beast/" +
                std::to_string(BOOST_BEAST_VERSION) + "\r\n\r\n");
}

// A WebSocket on one end of a loopback connection, the page's raw bytes on
// the other.
class WebSocketTest : public ::testing::Test {
 protected:
  // Runs body as a coroutine against an upgraded WebSocket and returns once the loop has no work
  // left. The coroutine uses this function's locals by reference, which works because the loop is
  // run from here.
  void Run(std::chrono::milliseconds idle, std::function<awaitable<void>(WebSocket&, tcp::socket&)> body) {
    // Port 0 lets the system choose a free port, which the page then learns from local_endpoint.
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket page(ioc_);
    // This blocking connect completes before accept is called, because the kernel queues the
    // connection on the listening socket; one thread can therefore do both.
    page.connect(acceptor.local_endpoint());
    auto ws = std::make_shared<WebSocket>(ErasedStream(boost::beast::tcp_stream(acceptor.accept())), 1024, idle);
    std::exception_ptr failure;
    asio::co_spawn(
        ioc_,
        [&]() -> awaitable<void> {
          Request req(boost::beast::http::verb::get, "/_ws", 11);
          req.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
          EXPECT_FALSE(co_await ws->Accept(req, std::chrono::seconds(5)));
          std::string answer = WsUpgradeAnswer(req);
          // Reads exactly the answer's length, so the body's first read starts at the first frame
          // byte.
          std::string got(answer.size(), '\0');
          co_await asio::async_read(page, asio::buffer(got), asio::use_awaitable);
          EXPECT_EQ(got, answer);
          co_await body(*ws, page);
          // Ends what the WebSocket may still have pending, which could otherwise keep the loop
          // from running out of work.
          ws->Close();
        },
        [&](std::exception_ptr e) { failure = e; });
    // run_for returns when the work is done or the time is up; stopped() is true only in the first
    // case. An exception from the coroutine is kept in failure and rethrown here, in the test
    // itself.
    ioc_.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(ioc_.stopped()) << "the test did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  // Waits for exactly n bytes; a stream that ends earlier throws, which fails the test through
  // Run.
  static awaitable<std::string> readN(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
    co_return out;
  }

  asio::io_context ioc_;
};

TEST_F(WebSocketTest, AnswersPingsAndEchoesTheCloseCode) {
  Run(std::chrono::seconds(60), [](WebSocket& ws, tcp::socket& page) -> awaitable<void> {
    // All three frames arrive in one write, so Read has to deal with the ping on its way to the
    // message and keep the close for the next call.
    std::string in = clientFrame(bytes({0x89, 2}), "hi") + clientFrame(bytes({0x81, 2}), "yo") +
                     clientFrame(bytes({0x88, 5}), bytes({0x03, 0xE9}) + "bye");
    co_await asio::async_write(page, asio::buffer(in), asio::use_awaitable);
    WsEvent e;
    EXPECT_FALSE(co_await ws.Read(e));
    EXPECT_EQ(e.payload, "yo");
    const std::string pong = bytes({0x8A, 2}) + "hi", out = bytes({0x81, 3}) + "out";
    const std::string close = bytes({0x88, 2, 0x03, 0xE9});
    EXPECT_EQ(co_await readN(page, 4), pong);
    co_await ws.WriteText("out");
    EXPECT_EQ(co_await readN(page, 5), out);
    // The page's close reaches the caller as eof, with the event still filled in. 0x03E9 in the
    // expected answer is 1001.
    EXPECT_EQ(co_await ws.Read(e), asio::error::eof);
    EXPECT_EQ(e.kind, WsEvent::kClose);
    // The close comes back with the code alone, then the stream ends.
    EXPECT_EQ(co_await readN(page, 4), close);
    char c;
    auto [ec, n] = co_await page.async_read_some(asio::buffer(&c, 1), kTuple);
    EXPECT_EQ(ec, asio::error::eof);
    // Nothing goes out after the close.
    EXPECT_TRUE(co_await ws.WriteText("late"));
  });
}

TEST_F(WebSocketTest, ABrokenFrameIsAnsweredWithItsCloseCode) {
  Run(std::chrono::seconds(60), [](WebSocket& ws, tcp::socket& page) -> awaitable<void> {
    std::string in = clientFrame(bytes({0x82, 126, 0x04, 0x01}), "");  // 1025 bytes: over the 1024 bound
    co_await asio::async_write(page, asio::buffer(in), asio::use_awaitable);
    WsEvent e;
    EXPECT_EQ(co_await ws.Read(e), asio::error::invalid_argument);
    EXPECT_EQ(e.kind, WsEvent::kFail);
    // 0x03F1 is 1009, message too big. No payload was sent, so Read must refuse on the head alone.
    const std::string close = bytes({0x88, 2, 0x03, 0xF1});
    EXPECT_EQ(co_await readN(page, 4), close);
  });
}

// Writes from two tasks go out whole, one after the other.
TEST_F(WebSocketTest, WritesDoNotInterleave) {
  Run(std::chrono::seconds(60), [](WebSocket& ws, tcp::socket& page) -> awaitable<void> {
    // Large enough that the first write can be left waiting part way through while the second task
    // starts. The string must outlive both tasks, which hold only views.
    const std::string big(4 * 1024 * 1024, 'x');
    int done = 0;
    auto send = [&](std::string_view m) -> awaitable<void> {
      EXPECT_FALSE(co_await ws.WriteText(m));
      ++done;
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, send(big), asio::detached);
    asio::co_spawn(ex, send("small"), asio::detached);
    // 0x400000 is the 4 MiB of the big message, behind a ten-byte head; the small one takes 2 + 5
    // bytes.
    const std::string bigHead = bytes({0x81, 127, 0, 0, 0, 0, 0, 0x40, 0, 0}), small = bytes({0x81, 5}) + "small";
    EXPECT_EQ(co_await readN(page, 10), bigHead);
    EXPECT_EQ(co_await readN(page, big.size()), big);
    EXPECT_EQ(co_await readN(page, 7), small);
    EXPECT_EQ(done, 2);
    ws.Close();
  });
}

// A silent page is pinged at half the idle limit and failed at the end of
// it; a page that answers (here: anything it sends) is kept.
TEST_F(WebSocketTest, PingsAnIdlePageAndFailsASilentOne) {
  Run(std::chrono::milliseconds(200), [](WebSocket& ws, tcp::socket& page) -> awaitable<void> {
    WsEvent e;
    std::optional<boost::system::error_code> result;
    // Read runs as a task of its own because the body has to play the page meanwhile. An empty
    // result means that it is still waiting.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> awaitable<void> { result = co_await ws.Read(e); }, asio::detached);
    const std::string ping = bytes({0x89, 0}), pong = clientFrame(bytes({0x8A, 0}), "");
    // With a ping after about 100 ms of silence, three rounds take about 300 ms. That is longer
    // than the 200 ms limit, so Read survives them only if each pong restarts the count.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(co_await readN(page, 2), ping) << i;
      co_await asio::async_write(page, asio::buffer(pong), asio::use_awaitable);
    }
    EXPECT_FALSE(result);
    // This ping stays unanswered, so the limit runs out.
    EXPECT_EQ(co_await readN(page, 2), ping);
    char c;
    auto [ec, n] = co_await page.async_read_some(asio::buffer(&c, 1), kTuple);
    EXPECT_TRUE(ec);
    // If Read had not ended, value_or would give a success code and the comparison would fail
    // instead of throwing.
    EXPECT_EQ(result.value_or(boost::system::error_code()), asio::error::timed_out);
  });
}

}  // namespace
}  // namespace orvex::client::views::web
