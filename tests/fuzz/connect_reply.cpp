// A proxy's answer to CONNECT: a proxy on a loopback port reads the
// request and writes the input as its answer, in pieces, then closes. The
// dial must end (with the connection or an error) once the answer is over.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "conn/conn.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct proxy {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
};

asio::awaitable<void> answer(tcp::acceptor& acceptor, std::string reply, std::size_t piece) {
  boost::system::error_code ec;
  tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string request;
  char buf[512];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    request.append(buf, n);
  }
  fuzz::Require(request.starts_with("CONNECT server.example:443 HTTP/1.1\r\n"), "the request line");
  for (std::size_t at = 0; at < reply.size() && !ec; at += piece) {
    co_await asio::async_write(s, asio::buffer(reply.data() + at, std::min(piece, reply.size() - at)),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Held open until the client is done with it, so the client sees the end
  // of the answer and not a reset.
  co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  std::size_t piece = static_cast<unsigned char>(in[0]) % 32 + 1;
  if (piece > 24) piece = 4096;
  in.remove_prefix(1);

  static proxy* p = new proxy;
  bool done = false;
  asio::co_spawn(p->io, answer(p->acceptor, std::string(in), piece), asio::detached);
  asio::co_spawn(
      p->io,
      []() -> asio::awaitable<err::Result<std::unique_ptr<conn::Conn>>> {
        co_return co_await conn::DialHttpProxy(p->url, "server.example:443", "fuzz", conn::TlsConfig{});
      }(),
      [&](std::exception_ptr e, err::Result<std::unique_ptr<conn::Conn>> r) {
        if (e) std::rethrow_exception(e);
        if (r.value) r.value->Close();
        done = true;
      });
  p->io.restart();
  while (!done && p->io.run_one_for(std::chrono::seconds(15)) > 0) {
  }
  fuzz::Require(done, "the dial ended once the answer was over");
  // Let the proxy's side see the close and end.
  p->io.restart();
  p->io.poll();
  return 0;
}
