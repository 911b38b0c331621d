// The HTTP capture on an inspected connection: the input is split into the
// visitor's bytes and the local service's answer, both pass through the
// tee, and every request captured is dumped as the replay writes it.
// Dumping twice gives the same bytes, and the dump without the body is the
// start of the dump with it.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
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

struct run {
  std::deque<proto::HttpTxnPtr> got;
  bool readDone = false;
  bool done = false;
};

asio::awaitable<void> turns(int n) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> capture(std::shared_ptr<proto::Http> h, std::string request, std::string answer,
                              std::size_t piece, run& r) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = co_await h->Txns.Reg();
  chan::Spawn(ex, [](chan::Chan<proto::TxnPublication> l, run& r) -> asio::awaitable<void> {
    while (std::optional<proto::TxnPublication> v = co_await l.Recv()) r.got.push_back(v->Txn);
  }(listener, r));
  // The local service's end: reads return the answer in pieces, then the
  // end of the stream.
  auto service = std::make_unique<msg::fake::FakeConn>();
  service->input = std::move(answer);
  service->readLimit = piece;
  service->debugEnabled = false;
  std::unique_ptr<conn::Conn> tee = h->WrapConn(std::move(service), proto::ConnectionContext{});
  chan::Spawn(ex, [](conn::Conn& tee, run& r) -> asio::awaitable<void> {
    std::vector<char> buf(4096);
    while (!(co_await tee.Read(buf)).err) {
    }
    r.readDone = true;
  }(*tee, r));
  for (std::size_t at = 0; at < request.size(); at += piece) {
    std::size_t n = std::min(piece, request.size() - at);
    conn::IoResult w = co_await tee->Write(std::span<const char>(request).subspan(at, n));
    if (w.err) break;
  }
  for (int i = 0; i < 20000 && !r.readDone; ++i) co_await asio::post(ex, asio::use_awaitable);
  co_await turns(200);
  tee->Close();
  co_await turns(200);
  r.done = true;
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
    asio::co_spawn(io, capture(h, std::move(request), std::move(answer), piece, r), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      io.stop();
    });
    io.run_for(std::chrono::seconds(10));
    fuzz::Require(r.done, "the capture task ended");
    for (const proto::HttpTxnPtr& t : r.got) checkDump(t->Req);
  }
  return 0;
}
