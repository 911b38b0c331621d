#include "msg/udp.h"

#include <net/if.h>

#include <array>
#include <charconv>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/resolve.h"
#include "lib/fmt/fmt.h"
#include "lib/text/base64.h"
#include "lib/text/host_port.h"
#include "msg/conn.h"
#include "msg/pack.h"

namespace orvex::msg {

namespace asio = boost::asio;

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 character, -1 for anything else.
constexpr std::array<int, 256> kBase64Value = [] {
  std::array<int, 256> t{};
  t.fill(-1);
  // A character's position in kBase64 is its value, so 'A' maps to 0 and '/' to 63. '=', line
  // breaks and bytes from 128 up keep the -1 of the fill. The cast keeps the index from going
  // negative where char is signed.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = i;
  return t;
}();

err::Error corrupt(std::size_t at) {
  return fmt::Errorf(err::Kind::kProtocol, "illegal base64 data at input byte %d", at);
}

err::Error addrError(std::string_view addr, std::string_view why) {
  return fmt::Errorf(err::Kind::kProtocol, "address %s: %s", addr, why);
}

// A port number, or none when the text is a service name to look up.
err::Result<std::optional<std::uint16_t>> parsePort(std::string_view port) {
  if (port.empty()) return std::optional<std::uint16_t>(0);
  std::string_view digits = port;
  bool negative = false;
  // A sign is accepted before digits: "+53" is 53 and "-0" is 0, but "-1" is an invalid port. A
  // sign with no digits after it is treated as a name.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::optional<std::uint16_t>();
  std::uint32_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All-digit text is never taken for a service name, so "70000" fails here. The code from
  // from_chars catches numbers too long for 32 bits, for which n is not set.
  if (r.ec != std::errc() || n > 65535 || (negative && n != 0))
    return addrError(port, "invalid port");
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
}

// An IP literal with its zone split off, or none.
std::optional<UdpAddr> parseIp(std::string_view host) {
  boost::system::error_code ec;
  UdpAddr a;
  // Without a colon only dotted IPv4 can match, and no zone is split off, so a '%' there makes the
  // text a name.
  if (host.find(':') == std::string_view::npos) {
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    a.Ip = v4;
    return a;
  }
  std::size_t pct = host.find('%');
  if (pct != std::string_view::npos) {
    // "fe80::1%eth0" gives the zone "eth0" and the address "fe80::1". The zone is kept as text and
    // not looked up, so the address itself carries no scope number.
    a.Zone = std::string(host.substr(pct + 1));
    host = host.substr(0, pct);
  }
  auto v6 = asio::ip::make_address_v6(std::string(host), ec);
  if (ec) return std::nullopt;
  a.Ip = v6;
  return a;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Quanta of four characters; '=' pads only the last one, and padding is
// required. Offsets in errors count the input as given, line breaks too.
err::Error Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  // Every quantum takes at least four input characters for three bytes.
  out.resize(text.size() / 4 * 3);
  std::uint8_t* o = out.data();
  // Every return goes through here. The buffer was sized for the most the text can yield, so it is
  // cut to the bytes written: "aGVsbG8=" reserves 6 and keeps 5. On an error it is emptied, so no
  // partly decoded data reaches the caller.
  auto finish = [&](err::Error e) {
    out.resize(e ? 0 : static_cast<std::size_t>(o - out.data()));
    return e;
  };
  std::size_t i = 0;
  // Whole quanta without padding or line breaks: all of a long text but its end.
  while (i + 4 <= text.size()) {
    int a = kBase64Value[static_cast<unsigned char>(text[i])];
    int b = kBase64Value[static_cast<unsigned char>(text[i + 1])];
    int c = kBase64Value[static_cast<unsigned char>(text[i + 2])];
    int d = kBase64Value[static_cast<unsigned char>(text[i + 3])];
    // The values are 0 to 63 or -1, so their OR is negative exactly when one of them is -1.
    // Nothing of this quantum has been consumed yet, and the loop below reads it again from its
    // first character.
    if ((a | b | c | d) < 0) break;
    // Four 6-bit values make 24 bits, or three bytes. "aGVs" has the values 26, 6, 21 and 44,
    // which give 0x68656c, the bytes of "hel".
    std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
    i += 4;
  }
  auto skipBreaks = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  // The careful path takes one character at a time, so that line breaks may fall anywhere, even
  // inside a quantum. Once entered, it handles all the remaining text.
  while (true) {
    skipBreaks();
    if (i == text.size()) return finish({});
    std::uint32_t v = 0;
    std::size_t start = i;
    int have = 0;
    int pad = 0;
    while (have + pad < 4) {
      skipBreaks();
      // Text that ends inside a quantum is reported at the quantum's first character: "aGVsbG8",
      // without its padding, fails at 4.
      if (i == text.size()) return finish(corrupt(start));
      char c = text[i];
      if (c == '=') {
        // One character holds only 6 bits, less than a byte, so padding may start at the third
        // place at the earliest.
        if (have < 2) return finish(corrupt(i));
        ++pad;
        ++i;
        continue;
      }
      int d = kBase64Value[static_cast<unsigned char>(c)];
      // A data character after '=' in the same quantum is an error even if valid by itself: "ab=c"
      // fails at 3.
      if (d < 0 || pad > 0) return finish(corrupt(i));
      v = (v << 6) | static_cast<std::uint32_t>(d);
      ++have;
      ++i;
    }
    // Zero bits take the place of the padding, so the bytes sit where a full quantum has them.
    // "bG8=" has the values 27, 6 and 60; shifted by 6 they give 0x6c6f00, of which the first two
    // bytes, "lo", are kept.
    v <<= 6 * pad;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (have >= 3) *o++ = static_cast<std::uint8_t>(v >> 8);
    if (have == 4) *o++ = static_cast<std::uint8_t>(v);
    if (pad > 0) {
      skipBreaks();
      return finish(i == text.size() ? err::Error() : corrupt(i));
    }
  }
}

std::string UdpAddrString(const UdpAddr& a) {
  std::string host;
  if (a.Ip) {
    if (a.Ip->is_v6() && a.Ip->to_v6().is_v4_mapped()) {
      host = asio::ip::make_address_v4(asio::ip::v4_mapped, a.Ip->to_v6()).to_string();
    } else {
      host = a.Ip->to_string();
    }
  }
  if (!a.Zone.empty()) host += "%" + a.Zone;
  std::string port = std::to_string(a.Port);
  // A colon in the host would be confused with the one before the port, so such a host gets the
  // brackets that SplitHostPort expects.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string UdpAddrString(const std::optional<UdpAddr>& a) {
  return a ? UdpAddrString(*a) : "<nil>";
}

UdpAddr UdpAddrFromEndpoint(const asio::ip::udp::endpoint& e) {
  UdpAddr a;
  a.Port = e.port();
  asio::ip::address ip = e.address();
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) {
    auto v6 = ip.to_v6();
    unsigned long scope = v6.scope_id();
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(scope), name)) {
      a.Zone = name;
    } else {
      a.Zone = std::to_string(scope);
    }
    // The scope now lives in Zone. Left in the address, it would be printed by to_string as well,
    // and UdpAddrString would add the zone a second time.
    v6.scope_id(0);
    ip = v6;
  }
  a.Ip = ip;
  return a;
}

err::Result<HostPort> SplitHostPort(std::string_view addr) {
  text::HostPort hp = text::SplitHostPort(addr);
  if (!hp) {
    // A stray bracket is one problem here, wherever it stands.
    bool bracket = hp.problem == text::HostPortProblem::kUnexpectedOpen ||
                   hp.problem == text::HostPortProblem::kUnexpectedClose;
    return addrError(addr, bracket ? "unexpected '[' or ']' in address" : text::HostPortProblemText(hp.problem));
  }
  return HostPort{std::string(hp.host), std::string(hp.port)};
}

err::Result<std::optional<UdpAddr>> ParseUdpAddr(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (hp.err) return hp.err;
  auto port = parsePort(hp.value.port);
  if (port.err) return port.err;
  // No value without an error tells ResolveUdpAddr to do a lookup, while an error ends the matter
  // there. The port is checked first, so a bad number fails even beside a host name.
  if (!port.value) return std::optional<UdpAddr>();
  UdpAddr a;
  if (!hp.value.host.empty()) {
    auto ip = parseIp(hp.value.host);
    if (!ip) return std::optional<UdpAddr>();
    a = std::move(*ip);
  }
  a.Port = *port.value;
  return std::optional<UdpAddr>(std::move(a));
}

namespace {

// The first IPv4 answer, else the first of any kind.
err::Result<asio::ip::udp::endpoint> firstAnswer(
    std::string_view name, const boost::system::error_code& ec,
    const asio::ip::udp::resolver::results_type& results) {
  if (ec) return fmt::Errorf("lookup %s: %s", name, ec.message());
  std::optional<asio::ip::udp::endpoint> found;
  for (const auto& r : results) {
    if (!found || (!found->address().is_v4() && r.endpoint().address().is_v4()))
      found = r.endpoint();
    if (found->address().is_v4()) break;
  }
  if (!found) return fmt::Errorf("lookup %s: no such host", name);
  return *found;
}

// Host and service looked up off the loop.
asio::awaitable<err::Result<asio::ip::udp::endpoint>> lookupUdp(std::string host,
                                                                std::string service) {
  auto [ec, results] = co_await conn::Resolve<asio::ip::udp>(host, service);
  co_return firstAnswer(host.empty() ? service : host, ec, results);
}

}  // namespace

asio::awaitable<err::Result<UdpAddr>> ResolveUdpAddr(std::string text) {
  auto literal = ParseUdpAddr(text);
  if (literal.err) co_return literal.err;
  if (literal.value) co_return std::move(*literal.value);

  // A host or a port that is a name (a literal host needs no lookup even
  // beside a service name).
  HostPort hp = SplitHostPort(text).value;
  std::optional<UdpAddr> ip;
  if (!hp.host.empty()) ip = parseIp(hp.host);
  // Neither call can fail here, because ParseUdpAddr has already split this same text and parsed
  // its port without an error.
  std::optional<std::uint16_t> port = parsePort(hp.port).value;
  std::string host;
  // Only the parts that are names are passed on, and a literal part is left empty. For
  // "localhost:53" the host is looked up with an empty service, and the 53 is put back at the end.
  if (!ip) host = hp.host;
  std::string service;
  if (!port) service = hp.port;
  // Named locals only: GCC 12 mishandles a temporary of a conditional
  // expression inside a co_await.
  auto found = co_await lookupUdp(host, service);
  if (found.err) co_return found.err;
  // The answer's address counts only if a host name was asked for. With no host in the text, as in
  // ":domain", Ip stays unset and just the port is taken from the lookup.
  if (!host.empty()) ip = UdpAddrFromEndpoint(found.value);
  UdpAddr a = ip ? std::move(*ip) : UdpAddr{};
  a.Port = port ? *port : found.value.port();
  co_return a;
}

UdpPacket NewUdpPacket(std::span<const std::uint8_t> payload, std::optional<UdpAddr> src,
                       std::optional<UdpAddr> dst) {
  UdpPacket p;
  p.EncodeContent = Base64Encode(payload);
  // The texts have to be made before src and dst are moved into the packet below.
  p.SrcStr = UdpAddrString(src);
  p.DstStr = UdpAddrString(dst);
  p.Src = std::move(src);
  p.Dst = std::move(dst);
  return p;
}

// Steps run in order and stop at the first error, with the results of earlier steps left in p.
// Only bad base64 leaves EncodeContent as it was. The packet is held by reference across the
// lookups, so it must outlive the await.
asio::awaitable<err::Error> UnPackUDP(UdpPacket& p) {
  if (err::Error e = Base64Decode(p.EncodeContent, p.Content)) co_return e;
  p.EncodeContent.clear();
  // clear alone would keep the buffer, and the packet would hold the payload's memory twice.
  p.EncodeContent.shrink_to_fit();
  auto src = co_await ResolveUdpAddr(p.SrcStr);
  if (src.err) co_return src.err;
  p.Src = std::move(src.value);
  auto dst = co_await ResolveUdpAddr(p.DstStr);
  if (dst.err) co_return dst.err;
  p.Dst = std::move(dst.value);
  co_return err::Error();
}

asio::awaitable<err::Error> WriteMsgUDP(conn::Conn& c, const UdpPacket& m) {
  auto frame = PackFrame(m);
  if (frame.err) co_return frame.err;
  // The frame is a local of this coroutine, so its bytes stay in place until the awaited write is
  // done.
  co_return co_await detail::writeFrame(c, frame.value);
}

asio::awaitable<err::Error> ReadMsgOfUDP(conn::Conn& c, UdpPacket& p) {
  auto body = co_await detail::readMsgShared(c, false);
  if (body.err) co_return body.err;
  // UnpackInto leaves fields alone when their keys are missing, so a packet used again keeps its
  // earlier SrcStr or DstStr in that case.
  if (err::Error e = UnpackInto(body.value, p)) co_return e;
  co_return co_await UnPackUDP(p);
}

}  // namespace orvex::msg
