/*
 * Runs the tcp, tls and udp handlers over one loopback connection and checks that each reports its
 * name and returns the same connection object from WrapConn.
 */
#include "proto/tcp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/protocol.h"
#include "proto/tls.h"
#include "proto/udp.h"

namespace orvex::proto {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(PlainHandlers, NameThemselvesAndPassTheConnectionThrough) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  // Blocking connect before accept works on one thread: the acceptor is already listening, so the
  // kernel queues the connection.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  const std::shared_ptr<Protocol> handlers[] = {std::make_shared<Tcp>(), std::make_shared<Tls>(),
                                                std::make_shared<Udp>()};
  const std::string names[] = {"tcp", "tls", "udp"};
  std::unique_ptr<conn::Conn> c = conn::wrapConn(std::move(client), "prv");
  // Ownership moves through every WrapConn call, so identity is checked against this address.
  conn::Conn* raw = c.get();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(handlers[i]->GetName(), names[i]);
    c = handlers[i]->WrapConn(std::move(c), ConnectionContext{{}, "any context"});
    EXPECT_EQ(c.get(), raw) << names[i];
  }
}

}  // namespace
}  // namespace orvex::proto
