#pragma once

// UdpPacket messages: one datagram per frame on a UDP tunnel's proxy
// connection, and its address text form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "conn/conn.h"
#include "lib/err/error.h"
#include "msg/msg.h"

namespace orvex::msg {

// The address as text: "1.2.3.4:53", "[::1]:53", "[fe80::1%eth0]:53", ":53"
// without an IP, and "<nil>" for no address at all.
std::string UdpAddrString(const UdpAddr& a);
std::string UdpAddrString(const std::optional<UdpAddr>& a);
// A socket's endpoint as an address; an IPv6 scope becomes its interface
// name (or its number when it names no interface).
UdpAddr UdpAddrFromEndpoint(const boost::asio::ip::udp::endpoint& e);

// The host and port of "host:port" or "[host]:port".
struct HostPort {
  std::string host;
  std::string port;
};
err::Result<HostPort> SplitHostPort(std::string_view text);

// The address of a text that needs no lookup (an IP or no host, and a port
// number); none when the host or the port is a name to look up.
err::Result<std::optional<UdpAddr>> ParseUdpAddr(std::string_view text);

// Any address text the system's UDP name resolution accepts; host and
// service names are looked up off the loop.
boost::asio::awaitable<err::Result<UdpAddr>> ResolveUdpAddr(std::string text);

// A packet to be written: only the text fields are set for the wire, and
// Content stays empty.
UdpPacket NewUdpPacket(std::span<const std::uint8_t> payload, std::optional<UdpAddr> src,
                       std::optional<UdpAddr> dst);

// Fills the in-memory fields of a packet just decoded from JSON: Content
// from the base64 text (which is then cleared), Src and Dst from their texts.
boost::asio::awaitable<err::Error> UnPackUDP(UdpPacket& p);

// As WriteMsg, without the debug line: the frame goes out whole, in one
// write under the connection's write lock.
boost::asio::awaitable<err::Error> WriteMsgUDP(conn::Conn& c, const UdpPacket& m);

// Reads one frame into the packet (whatever type name its envelope carries)
// and then UnPackUDPs it. Logs nothing.
boost::asio::awaitable<err::Error> ReadMsgOfUDP(conn::Conn& c, UdpPacket& p);

// Standard base64 with padding. Decoding skips line breaks.
std::string Base64Encode(std::span<const std::uint8_t> data);
err::Error Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace orvex::msg
