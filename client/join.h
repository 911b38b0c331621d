#pragma once

// Joining two connections: a copy per direction (one in a task of its own,
// the other in the joining task), each waiting until its source has data,
// then reading into a pooled buffer (64 KiB while a wide one is free, else
// 16 KiB from the copy pool, 256 bytes when that is lent out too) and pushing an idle
// deadline forward on both connections before every read. Whichever
// direction stops first closes both; there is no half-close.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "conn/conn.h"
#include "conn/leakybuf.h"
#include "conn/tls_buffers.h"
#include "lib/chan/crossing.h"
#include "lib/err/error.h"

namespace orvex::client {

// How long a joined pair may go without a read starting in either
// direction.
inline constexpr std::chrono::seconds kJoinIdle{300};

// The process's pool of copy buffers (256 bytes, at most 4096 kept), made
// on first use, before any connection needs it.
conn::LeakyBuf& LeakyBufPool();

// The process's pool of large copy buffers (16 KiB, 4 MiB lent at most).
conn::CopyPool& CopyBufPool();

// The process's wide copy buffers (64 KiB, 4 MiB at most), taken first.
conn::BufferSlots& WideBufSlots();
// Their idle buffers' pages back to the system (the heap's sweep).
void ReleaseIdleWideBufs();

struct CopyResult {
  // Bytes that reached the destination, also when the copy failed.
  std::int64_t n = 0;
  err::Error err;
};

// Copies src into dst until src ends (no error) or a read or write fails
// (that error; "short write" when dst took fewer bytes than offered). Each
// pass sets both connections' deadlines to now + idle and restarts the idle
// timer of either that is a Tee, then waits until src is readable, and only
// then borrows a buffer (from large, else from pool) for one read and its
// write.
// wide: the wide buffers to try first, none for null.
boost::asio::awaitable<CopyResult> leakyCopy(conn::Conn& dst, conn::Conn& src,
                                             conn::Clock::duration idle = kJoinIdle,
                                             conn::LeakyBuf& pool = LeakyBufPool(),
                                             conn::CopyPool& large = CopyBufPool(),
                                             conn::BufferSlots* wide = &WideBufSlots());

struct JoinCounts {
  std::int64_t toFirst = 0;   // copied from second into first
  std::int64_t toSecond = 0;  // copied from first into second
};

// Joins the two and returns when both directions have ended; by then both
// connections are closed. The connections must outlive the call (they do:
// it waits for its copy tasks). A direction that ends with an error other
// than our own close logs it as a warning on its source's logger.
boost::asio::awaitable<JoinCounts> clientJoin(conn::Conn& first, conn::Conn& second,
                                              conn::Clock::duration idle = kJoinIdle);

// What a join handed to another loop reports when it is over: its counts,
// or the exception that escaped it, and the two connections, closed, to be
// destroyed on the loop that made them.
struct JoinReport {
  JoinCounts counts;
  std::exception_ptr crash;
  std::unique_ptr<conn::Conn> first, second;
};

// clientJoin on the loop the two were moved to (Conn::MoveTo, a data loop),
// run there: they are handed over with the join and closed by it, then moved
// back to home and sent there in r (a JoinReport, or one with more that its
// sender left in it) on reports; nothing is shared. Freed on the data loop,
// the memory of connections made at home would stay cached by that thread's
// allocator, each block pinning a page of the home loop's heap.
template <typename Report>
boost::asio::awaitable<void> JoinThere(std::unique_ptr<conn::Conn> first, std::unique_ptr<conn::Conn> second,
                                       conn::Clock::duration idle, boost::asio::any_io_executor home,
                                       chan::Crossing<Report> reports, Report r) {
  try {
    r.counts = co_await clientJoin(*first, *second, idle);
  } catch (...) {
    r.crash = std::current_exception();
  }
  first->Close();
  second->Close();
  first->MoveTo(home);
  second->MoveTo(home);
  r.first = std::move(first);
  r.second = std::move(second);
  co_await reports.Send(std::move(r));
}

// The first write of c (with it comes the TLS handshake, the costliest part
// of setting up a tunnelled connection) made on another loop: c moves there,
// bytes are written whole, and c comes back to the caller's loop with the
// write's error, through a crossing channel as the join's counts do. When
// many connections are set up at once, their handshakes so use every core,
// not the main loop's alone. Without the connection's write lock, whose
// waiters belong to its first loop: nothing else may write to c meanwhile.
// A connection that cannot move writes here; one that cannot come back is
// closed and the write fails with why.
boost::asio::awaitable<err::Error> WriteFirstOn(const boost::asio::any_io_executor& loop,
                                                std::unique_ptr<conn::Conn>& c, std::string bytes);

}  // namespace orvex::client
