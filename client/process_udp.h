#pragma once

// UDP forwarding on a UDP tunnel's proxy connection: each datagram arrives
// as a UdpPacket, each remote source gets a connected UDP socket of its own
// towards the local service, and one reply task per socket sends the local
// service's answers back to that source. The local service so sees each
// remote peer as a distinct local port.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/mvc/mvc.h"
#include "conn/conn.h"
#include "lib/chan/wait_group.h"
#include "msg/msg.h"

namespace orvex::client {

// The largest reply datagram read from a local socket; longer ones are cut.
inline constexpr std::size_t kUdpReplyBuffer = 32767;
// How long a local socket waits for a reply before it is closed.
inline constexpr std::chrono::seconds kUdpReplyIdle{300};

using UdpSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

// Loop-confined: the read loop and the reply tasks run on one loop and
// touch the socket table only between their waits, so it needs no lock.
// Replies reach the proxy connection whole because WriteMsgUDP holds the
// connection's write lock over the frame.
class UdpProcesser {
 public:
  UdpProcesser(conn::Conn& tcpConn, mvc::Tunnel tunnel,
               std::chrono::steady_clock::duration replyIdle = kUdpReplyIdle);
  UdpProcesser(const UdpProcesser&) = delete;
  UdpProcesser& operator=(const UdpProcesser&) = delete;

  // Runs the read loop until the proxy connection fails, then closes the
  // sockets still open and returns once every reply task has ended (they
  // use the proxy connection, which the caller owns).
  boost::asio::awaitable<void> Run();

  // Reads packets from the proxy connection until a read fails, then closes
  // it. Nothing is logged: a failed read is how a UDP tunnel ends.
  boost::asio::awaitable<void> ReadLoop();

  // The reply task of one socket: reads the local service's answers and
  // writes each on the proxy connection, addressed to the source of first.
  // Ends after the idle limit without an answer, when the socket is closed
  // or when a reply cannot be written; it then closes and removes the socket.
  boost::asio::awaitable<void> Forward(msg::UdpPacket first, UdpSocket socket);

  // Null when the source has no socket.
  UdpSocket GetUdpConn(const std::string& src) const;
  void SetUdpConn(const std::string& src, UdpSocket socket);
  // Closes and forgets the source's socket, but only when it is still the
  // given one, so that a task never removes a socket it does not own.
  void RemoveUdpConn(const std::string& src, const UdpSocket& socket);

  // Sources with a live socket now.
  std::size_t Sources() const { return localUdpConns_.size(); }

 private:
  // A new socket connected to the local service, or null when the address
  // does not resolve or the socket cannot be opened.
  boost::asio::awaitable<UdpSocket> dialLocal();
  void closeAll();

  conn::Conn& tcpConn_;
  mvc::Tunnel tunnel_;
  std::string localAddr_;
  std::chrono::steady_clock::duration replyIdle_;
  std::map<std::string, UdpSocket> localUdpConns_;
  chan::WaitGroup replyTasks_;
};

// Serves a UDP tunnel on its proxy connection until that connection fails;
// a reply socket is closed after replyIdle without an answer.
boost::asio::awaitable<void> StartUdpConnection(conn::Conn& c, mvc::Tunnel tunnel,
                                                std::chrono::steady_clock::duration replyIdle);

}  // namespace orvex::client
