#pragma once

// The control protocol's message records and their type registry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/describe/class.hpp>

namespace orvex::msg {

// A UDP address as the UdpPacket text form knows it: an IP (or none, when the
// text named only a port), a port, and the IPv6 zone as text (an interface
// name or number) so that it reads back exactly as it was written.
struct UdpAddr {
  std::optional<boost::asio::ip::address> Ip;
  std::uint16_t Port = 0;
  std::string Zone;

  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

struct Auth {
  std::string Version;
  std::string MmVersion;
  std::string User;
  std::string Password;
  std::string OS;
  std::string Arch;
  std::string ClientId;
  std::uint32_t UserId = 0;
  std::string AuthToken;
  std::string ClientToken;
};
BOOST_DESCRIBE_STRUCT(Auth, (),
                      (Version, MmVersion, User, Password, OS, Arch, ClientId, UserId,
                       AuthToken, ClientToken))

struct AuthResp {
  std::string Version;
  std::string MmVersion;
  std::string ClientId;
  std::string Error;
};
BOOST_DESCRIBE_STRUCT(AuthResp, (), (Version, MmVersion, ClientId, Error))

struct ReqTunnel {
  std::string ReqId;
  std::string ReqServerDomain;
  std::string Protocol;
  std::string Hostname;
  std::string Subdomain;
  std::string HttpAuth;
  std::uint16_t RemotePort = 0;
  std::uint32_t TunnelId = 0;
  std::string LocalAddr;
  bool Https = false;
};
BOOST_DESCRIBE_STRUCT(ReqTunnel, (),
                      (ReqId, ReqServerDomain, Protocol, Hostname, Subdomain, HttpAuth,
                       RemotePort, TunnelId, LocalAddr, Https))

struct NewTunnel {
  std::string ReqId;
  std::string Url;
  std::string Protocol;
  std::string LocalAddr;
  std::string Error;
  bool IsTls = false;
};
BOOST_DESCRIBE_STRUCT(NewTunnel, (), (ReqId, Url, Protocol, LocalAddr, Error, IsTls))

struct RegProxy {
  std::string ClientId;
};
BOOST_DESCRIBE_STRUCT(RegProxy, (), (ClientId))

struct ReqProxy {};
BOOST_DESCRIBE_STRUCT(ReqProxy, (), ())

struct StartProxy {
  std::string Url;
  std::string ClientAddr;
  std::string ConnectionProtocol;
};
BOOST_DESCRIBE_STRUCT(StartProxy, (), (Url, ClientAddr, ConnectionProtocol))

struct Ping {};
BOOST_DESCRIBE_STRUCT(Ping, (), ())

struct Pong {};
BOOST_DESCRIBE_STRUCT(Pong, (), ())

// One datagram of a UDP tunnel. Only the three text fields travel (as
// "content", "src" and "dst"); the first three exist in memory only.
struct UdpPacket {
  std::vector<std::uint8_t> Content;
  std::optional<UdpAddr> Src;
  std::optional<UdpAddr> Dst;
  std::string EncodeContent;
  std::string SrcStr;
  std::string DstStr;
};
BOOST_DESCRIBE_STRUCT(UdpPacket, (), (EncodeContent, SrcStr, DstStr))

struct TunnelAlready {};
BOOST_DESCRIBE_STRUCT(TunnelAlready, (), ())

// Any message. The alternatives are in the registry's order.
using Message = std::variant<Auth, AuthResp, ReqTunnel, NewTunnel, RegProxy, ReqProxy,
                             StartProxy, Ping, Pong, UdpPacket, TunnelAlready>;

// The envelope's type names, index for index with Message.
inline constexpr std::array<std::string_view, std::variant_size_v<Message>> kTypeNames = {
    "Auth",       "AuthResp", "ReqTunnel", "NewTunnel", "RegProxy",      "ReqProxy",
    "StartProxy", "Ping",     "Pong",      "UdpPacket", "TunnelAlready",
};

namespace detail {
template <typename T, typename V>
struct IndexIn;
template <typename T, typename... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t kValue = [] {
    constexpr bool kIs[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (kIs[i]) return i;
    return sizeof...(Ts);
  }();
};
}  // namespace detail

// A message record: one of Message's alternatives.
template <typename T>
concept Record = detail::IndexIn<T, Message>::kValue < std::variant_size_v<Message>;

template <Record T>
inline constexpr std::string_view kTypeName = kTypeNames[detail::IndexIn<T, Message>::kValue];

// The record name of the message held.
std::string_view TypeName(const Message& m);

// A new, empty record of the registered type, or none for an unknown name
// (names are matched exactly).
std::optional<Message> NewMessage(std::string_view typeName);

}  // namespace orvex::msg
