#include "client/process_udp.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/resolve.h"
#include "lib/chan/spawn.h"
#include "log/logger.h"
#include "msg/udp.h"

// GCC 12 takes Asio's aligned_alloc and free of large coroutine frames for a
// mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::client {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using udp = asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

UdpProcesser::UdpProcesser(conn::Conn& tcpConn, mvc::Tunnel tunnel,
                           std::chrono::steady_clock::duration replyIdle)
    : tcpConn_(tcpConn), tunnel_(std::move(tunnel)), localAddr_(tunnel_.LocalAddr), replyIdle_(replyIdle) {}

awaitable<void> UdpProcesser::Run() {
  co_await ReadLoop();
  // The answers could not reach anyone now; closing the sockets ends their
  // reply tasks at once instead of after the idle limit.
  closeAll();
  co_await replyTasks_.Wait();
}

UdpSocket UdpProcesser::GetUdpConn(const std::string& src) const {
  auto it = localUdpConns_.find(src);
  return it == localUdpConns_.end() ? nullptr : it->second;
}

void UdpProcesser::SetUdpConn(const std::string& src, UdpSocket socket) {
  localUdpConns_[src] = std::move(socket);
}

void UdpProcesser::RemoveUdpConn(const std::string& src, const UdpSocket& socket) {
  auto it = localUdpConns_.find(src);
  if (it == localUdpConns_.end() || it->second != socket) return;
  boost::system::error_code ignored;
  it->second->close(ignored);
  localUdpConns_.erase(it);
}

void UdpProcesser::closeAll() {
  boost::system::error_code ignored;
  for (auto& [src, socket] : localUdpConns_) socket->close(ignored);
}

awaitable<UdpSocket> UdpProcesser::dialLocal() {
  auto ex = co_await asio::this_coro::executor;
  auto hp = msg::SplitHostPort(localAddr_);
  if (hp.err) co_return nullptr;
  // Resolved for every new source: the local service may have moved.
  auto [ec, results] = co_await conn::Resolve<udp>(hp.value.host, hp.value.port);
  if (ec) co_return nullptr;
  if (results.empty()) co_return nullptr;
  // IPv4 first, as "localhost" should reach a service bound to 127.0.0.1.
  udp::endpoint target = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  }
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code e;
  socket->open(target.protocol(), e);
  // Connecting binds a local port the system chooses.
  if (!e) socket->connect(target, e);
  if (e) co_return nullptr;
  co_return socket;
}

awaitable<void> UdpProcesser::ReadLoop() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    msg::UdpPacket p;
    err::Error e = co_await msg::ReadMsgOfUDP(tcpConn_, p);
    if (e) break;

    UdpSocket socket = GetUdpConn(p.SrcStr);
    const bool created = socket == nullptr;
    if (created) {
      socket = co_await dialLocal();
      if (!socket) continue;  // the datagram is dropped; the next one tries again
      SetUdpConn(p.SrcStr, socket);
    }

    // An empty vector's data() is null, and send() with a null buffer fails
    // with EFAULT under qemu-user (a kernel takes it): an empty datagram goes
    // out from a real address.
    static const std::uint8_t kNoBytes = 0;
    asio::const_buffer payload = p.Content.empty() ? asio::buffer(&kNoBytes, 0) : asio::buffer(p.Content);
    auto [ec, n] = co_await socket->async_send(payload, kTuple);
    (void)n;
    if (ec) {
      log::Debug("Tunnel , write to local udp %v error: %v", localAddr_, ec.message());
      boost::system::error_code ignored;
      socket->close(ignored);
      // A socket that failed its first write has no reply task to remove
      // it; without this every later datagram of the source would be lost.
      if (created) RemoveUdpConn(p.SrcStr, socket);
      continue;
    }
    if (created) {
      replyTasks_.Add(1);
      chan::Spawn(ex, Forward(std::move(p), socket), [this](std::exception_ptr e) {
        replyTasks_.Done();
        if (e) std::rethrow_exception(e);
      });
    }
  }
  tcpConn_.Close();
}

awaitable<void> UdpProcesser::Forward(msg::UdpPacket first, UdpSocket socket) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buf(kUdpReplyBuffer);
  asio::steady_timer idle(ex);
  // The idle limit: a wait that cancels the socket's pending read, re-armed
  // for every read. A wait already due when it was re-armed finds the later
  // deadline and leaves the new read alone. The wait shares the deadline
  // and the socket, never this frame, so it may outlive the task.
  auto deadline = std::make_shared<std::chrono::steady_clock::time_point>();
  for (;;) {
    *deadline = std::chrono::steady_clock::now() + replyIdle_;
    idle.expires_at(*deadline);
    idle.async_wait([deadline, socket](boost::system::error_code ec) {
      if (!ec && *deadline <= std::chrono::steady_clock::now()) {
        boost::system::error_code ignored;
        socket->cancel(ignored);
      }
    });
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec) break;
    msg::UdpPacket reply = msg::NewUdpPacket(std::span<const std::uint8_t>(buf.data(), n),
                                             msg::UdpAddrFromEndpoint(from), first.Src);
    if (err::Error e = co_await msg::WriteMsgUDP(tcpConn_, reply)) {
      log::Debug("Tunnel , write to work connection for udp error: %v", e);
      break;
    }
  }
  idle.cancel();
  RemoveUdpConn(first.SrcStr, socket);
  boost::system::error_code ignored;
  socket->close(ignored);
}

awaitable<void> StartUdpConnection(conn::Conn& c, mvc::Tunnel tunnel, std::chrono::steady_clock::duration replyIdle) {
  UdpProcesser p(c, std::move(tunnel), replyIdle);
  co_await p.Run();
}

}  // namespace orvex::client
