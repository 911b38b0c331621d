// The HTTP capture on an inspected connection: the input is split into the
// visitor's bytes and the local service's answer, both pass through the
// tee, and every request captured is dumped as the replay writes it.
// Dumping twice gives the same bytes, and the dump without the body is the
// start of the dump with it. The loop is run until it is idle rather than
// for a number of turns, so an input of any size is carried through whole.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/conn.h"
#include "conn/leakybuf.h"
#include "lib/chan/spawn.h"
#include "msg/fake_conn_test.h"
#include "proto/context.h"
#include "proto/dump.h"
#include "proto/http.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;
namespace asio = boost::asio;

namespace {

// An input is carried in at most this many pieces each way, whatever its
// size: a piece costs the loop a few turns, so a large input in small
// pieces would spend its time on turns rather than on the parsers.
constexpr std::size_t kMaxPieces = 32;

struct run {
  std::deque<proto::HttpTxnPtr> got;
  bool written = false;
};

asio::awaitable<void> listen(std::shared_ptr<proto::Http> h, chan::Chan<proto::TxnPublication>& l) {
  l = co_await h->Txns.Reg();
}

asio::awaitable<void> collect(chan::Chan<proto::TxnPublication> l, run& r) {
  while (std::optional<proto::TxnPublication> v = co_await l.Recv()) r.got.push_back(v->Txn);
}

asio::awaitable<void> readAll(conn::Conn& tee) {
  std::vector<char> buf(16 * 1024);
  while (!(co_await tee.Read(buf)).err) {
  }
}

asio::awaitable<void> writeAll(conn::Conn& tee, const std::string& request, std::size_t piece, run& r) {
  for (std::size_t at = 0; at < request.size(); at += piece) {
    std::size_t n = std::min(piece, request.size() - at);
    conn::IoResult w = co_await tee.Write(std::span<const char>(request).subspan(at, n));
    if (w.err) break;
  }
  r.written = true;
}

// Runs what is ready until nothing is: every task waits on another or on a
// timer (the tee's idle limit), which the capture does not need.
void runUntilIdle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

void checkDump(const proto::HttpRequest& req) {
  auto whole = proto::DumpRequestOut(req, true);
  auto again = proto::DumpRequestOut(req, true);
  fuzz::Require(static_cast<bool>(whole.err) == static_cast<bool>(again.err) && whole.value == again.value,
                "dumping twice gives the same bytes");
  auto head = proto::DumpRequestOut(req, false);
  if (!whole.err && !head.err) {
    fuzz::Require(whole.value.compare(0, head.value.size(), head.value) == 0,
                  "the dump without the body is the start of the dump with it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  // The first byte sets the piece size; the visitor's bytes end at the first
  // "\n\n--\n\n" (or take everything), the service's answer follows.
  std::size_t piece = static_cast<unsigned char>(in[0]) % 64 + 1;
  if (piece > 48) piece = 4096;
  in.remove_prefix(1);
  constexpr std::string_view kSplit = "\n\n--\n\n";
  std::size_t split = in.find(kSplit);
  std::string request(in.substr(0, split));
  std::string answer = split == std::string_view::npos ? std::string() : std::string(in.substr(split + kSplit.size()));

  static conn::LeakyBuf pool(8, conn::kLeakyBufSize);
  run r;
  {
    asio::io_context io;
    proto::HttpSettings settings;
    settings.storeBodies = [] { return true; };
    auto h = std::make_shared<proto::Http>(io.get_executor(), pool, settings);
    chan::Chan<proto::TxnPublication> listener;
    asio::co_spawn(io, listen(h, listener), asio::detached);
    runUntilIdle(io);
    chan::Spawn(io.get_executor(), collect(listener, r));
    // The local service's end: reads return the answer in pieces, then the
    // end of the stream.
    auto service = std::make_unique<msg::fake::FakeConn>();
    service->readLimit = std::max(piece, answer.size() / kMaxPieces + 1);
    service->input = std::move(answer);
    service->debugEnabled = false;
    std::unique_ptr<conn::Conn> tee = h->WrapConn(std::move(service), proto::ConnectionContext{});
    chan::Spawn(io.get_executor(), readAll(*tee));
    chan::Spawn(io.get_executor(), writeAll(*tee, request, std::max(piece, request.size() / kMaxPieces + 1), r));
    runUntilIdle(io);
    // The visitor's bytes all went through before the end; the reader may
    // still wait on a parser that stopped taking the answer (after a 101),
    // which the tee's end lets go with the loop.
    fuzz::Require(r.written, "the visitor's bytes were all written");
    tee->Close();
    runUntilIdle(io);
    for (const proto::HttpTxnPtr& t : r.got) checkDump(t->Req);
  }
  return 0;
}
