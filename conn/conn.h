#pragma once

// Logged connections: every network connection of the client has an
// identifier ("ctl:5a3e1f2b": its type name and a random 31-bit number in
// hex), a logger prefixed with it, deadlines, and TLS layered over it on
// request (TLS over TLS included, for an https proxy).
//
// Loop-confined: a connection and the tasks using it run on one thread. One
// read and one write may be in flight at the same time, from two tasks. A
// connection must outlive the operations in flight on it: whoever closes it
// to stop another task waits for that task before destroying it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "conn/tls.h"
#include "lib/chan/mutex.h"
#include "lib/err/error.h"
#include "log/logger.h"

namespace orvex::conn {

using Clock = std::chrono::steady_clock;
// A point on the steady clock; kNoDeadline (the zero point) means none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

struct IoResult {
  std::size_t n = 0;
  err::Error err;
};

// A network address, shown as host:port ("[::1]:80" for IPv6).
struct Addr {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string ToString() const;
};

// The kind of a failed operation's code; the one place that decides it.
err::Kind KindOf(boost::system::error_code ec);
// An error with the code's text and KindOf's kind.
err::Error FromCode(boost::system::error_code ec);

// The end of the stream: "EOF", of kind kEof.
err::Error Eof();
bool IsEof(const err::Error& e);

// What an operation on a connection this process has closed returns:
// "use of closed network connection".
err::Error ErrClosed();

// What an operation overdue by its deadline returns: "i/o timeout". The
// connection stays usable; a later deadline lets operations run again.
err::Error ErrTimeout();
bool IsTimeout(const err::Error& e);

// True when the error only says that the connection was closed under the
// operation (kind kClosed), so that a copy loop logs it at debug level
// instead of as a failure. KindOf gives the reasons beside the codes.
bool IsClosedError(const err::Error& e);

class Conn : public log::Logger {
 public:
  // Reads at most buf.size() bytes. At the end of the stream: Eof().
  virtual boost::asio::awaitable<IoResult> Read(std::span<char> buf) = 0;
  // Returns once a read may find data (or the end of the stream, or an
  // error) without waiting: the socket is readable or TLS holds received
  // bytes. Its error is what a Read would return; ErrTimeout() when the
  // read deadline passes first. A copy borrows its buffer only after this,
  // so an idle connection holds none. The default returns at once.
  virtual boost::asio::awaitable<err::Error> WaitReadable() { co_return err::Error(); }
  // Read without the wait: when nothing has arrived yet it returns at once
  // with n == 0 and no error, and the next WaitReadable waits for more. The
  // default is Read.
  virtual boost::asio::awaitable<IoResult> ReadNow(std::span<char> buf) { return Read(buf); }
  // Writes all of buf, or fails; n counts what was written before a failure.
  virtual boost::asio::awaitable<IoResult> Write(std::span<const char> buf) = 0;

  // Closes the connection, waking the operations in flight (they fail with
  // ErrClosed()). Always succeeds; "Closing" is logged at debug level when
  // the close itself succeeded, so a second close logs nothing.
  virtual err::Error Close() = 0;
  // Shuts the reading half of the TCP connection, even under TLS.
  virtual err::Error CloseRead() = 0;

  // Operations still in flight when the deadline passes fail with
  // ErrTimeout(), and so do later ones until the deadline is moved. Setting
  // a deadline costs no system call, so a copy loop may push it forward on
  // every pass.
  virtual err::Error SetDeadline(Deadline t) = 0;
  virtual err::Error SetReadDeadline(Deadline t) = 0;
  virtual err::Error SetWriteDeadline(Deadline t) = 0;

  // "type:hex id", the connection's only log prefix.
  virtual std::string Id() const = 0;
  // Renames the connection: the prefix becomes the new identifier and
  // "Renamed connection <old id>" is logged at information level.
  virtual void SetType(std::string_view type) = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Put a TLS client (server) layer over the current stream. The handshake
  // runs on the first read or write, so a TLS failure is that operation's
  // error. Call with no operation in flight. The error is about the
  // settings only (no context, no server name for a client).
  virtual err::Error StartTLS(const TlsConfig& config) = 0;
  virtual err::Error ServTls(const TlsConfig& config) = 0;

  // Held over the writes that must reach the connection together (the
  // frames of msg::WriteMsg).
  virtual chan::Mutex& WriteLock() = 0;

  // Moves the connection to the loop of ex: from then on the connection and
  // every task using it belong to that loop's thread. Call on the current
  // loop, with no operation in flight and none of its locks held. Deadlines
  // stay. A closed connection moves too, so that it can be destroyed on the
  // loop that made it. The default refuses: only a connection over a socket
  // of its own can move.
  virtual err::Error MoveTo(const boost::asio::any_io_executor& ex);
};

// A logged connection over a connected TCP socket. Nagle's algorithm is
// turned off: the data path writes small pieces that must not wait.
std::unique_ptr<Conn> wrapConn(boost::asio::ip::tcp::socket socket, std::string_view type);

// The limits of a dial; a zero duration sets none. Past a limit the dial
// fails with a timeout.
struct DialOptions {
  // Name look-up and TCP connect together.
  Clock::duration connect{};
  // DialHttpProxy only: the TLS handshake with an https proxy (the CONNECT
  // request is written within it), and the proxy's answer to CONNECT from
  // the request written to the end of the answer's header.
  Clock::duration proxyHandshake{};
  Clock::duration proxyAnswer{};
  // No step runs past this point, and the connection is returned with it as
  // both deadlines. kNoDeadline: none.
  Deadline by = kNoDeadline;
  // The connection writes no log records: a dial that is not one of the
  // tunnel's connections (the account login) keeps the log to its own lines.
  bool quiet = false;

  // The end of a step with a limit of its own (zero: none) that starts now.
  Deadline StepEnd(Clock::duration limit) const;
};

// The stack of the threads that libraries start for the dials: Asio's
// resolver thread, one per loop, whose getaddrinfo takes some 16 KiB
// (20 KiB under the sanitizers). Set as the process's default at start-up.
inline constexpr std::size_t kResolverStack = 128 * 1024;

// Connects to address (host:port; the host is resolved), logs "New
// connection to: <remote address>" at debug level and, with TLS settings,
// starts a TLS client layer (its handshake comes with the first read or
// write). Runs on the calling task's executor. A socket that cannot be
// opened fails with the system's reason: "dial tcp <address>: socket: Too
// many open files".
boost::asio::awaitable<err::Result<std::unique_ptr<Conn>>> Dial(std::string_view address,
                                                                std::string_view type,
                                                                std::optional<TlsConfig> tls,
                                                                DialOptions options = {});

// Reaches address through the HTTP or HTTPS proxy at proxyUrl with CONNECT
// and starts a TLS client layer with tls to the server inside the tunnel.
// The connection to the proxy is opened with Dial (so it has the given type)
// and closed on every failure. An https proxy is verified against proxyRoots
// for the host name of the URL; without proxyRoots, against the host's
// roots. Error texts never show the URL's password.
boost::asio::awaitable<err::Result<std::unique_ptr<Conn>>> DialHttpProxy(
    std::string_view proxyUrl, std::string_view address, std::string_view type, TlsConfig tls,
    std::shared_ptr<boost::asio::ssl::context> proxyRoots = nullptr, DialOptions options = {});

// The CONNECT request that asks the proxy at proxyUrl for a tunnel to
// address (host:port): the request line, Host, User-Agent and, when the URL
// has user info, Proxy-Authorization with that user info in base64, its
// user name and password escaped as a URL writes them. An address that
// would end or split the request line is an error.
err::Result<std::string> ConnectRequest(std::string_view proxyUrl, std::string_view address);

// The proxy's answer to CONNECT: its status code and its status as the
// proxy wrote it ("407 Proxy Authentication Required").
struct ConnectReply {
  unsigned code = 0;
  std::string status;
};

// Reads the answer from the bytes received so far: no value and no error
// while its header is incomplete, the answer once the header is whole
// (bytes after the header are not looked at), an error for what is not an
// HTTP response header or is longer than any answer we can use.
err::Result<std::optional<ConnectReply>> ParseConnectReply(std::string_view received);

}  // namespace orvex::conn
