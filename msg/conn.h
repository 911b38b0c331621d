#pragma once

// Messages on a connection: one frame per message, written whole and read
// until complete.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "conn/conn.h"
#include "lib/err/error.h"
#include "msg/msg.h"
#include "msg/pack.h"

namespace orvex::msg {

// Packs the message and writes its frame, holding the connection's write
// lock so that frames from two tasks never mix.
boost::asio::awaitable<err::Error> WriteMsg(conn::Conn& c, const Message& m);

// Reads one frame and unpacks a message of the type its envelope names.
boost::asio::awaitable<err::Result<Message>> ReadMsg(conn::Conn& c);

// Reads one frame and fills the given message from it, whatever type name
// its envelope carries.
boost::asio::awaitable<err::Error> ReadMsgInto(conn::Conn& c, Message& m);

namespace detail {

// One frame's body. The body is read until the announced length is complete
// (one read of a TLS stream returns at most one record); a stream that ends
// first fails with "Expected to read %d bytes, but only read %d". With
// `logged`, the debug lines of the control channel are written, secrets
// masked.
boost::asio::awaitable<err::Result<std::string>> readMsgShared(conn::Conn& c, bool logged);

// Writes a whole frame as one write under the connection's write lock.
boost::asio::awaitable<err::Error> writeFrame(conn::Conn& c, std::string_view frame);

}  // namespace detail

template <Record T>
boost::asio::awaitable<err::Error> ReadMsgInto(conn::Conn& c, T& m) {
  auto body = co_await detail::readMsgShared(c, true);
  if (body.err) co_return body.err;
  co_return UnpackInto(body.value, m);
}

}  // namespace orvex::msg
