/*
 * Moves bytes straight from a writer's buffer into a reader's. Read and Write each queue an entry
 * pointing at a record in their own coroutine frame, then call Pump, which pairs the front writer
 * with the front reader, copies, and wakes whichever is done. Closing an end records its flag and
 * error and pumps too. A call suspends only if its own Pump has not already fired its waiter.
 */
#include "lib/chan/pipe.h"

#include <algorithm>
#include <cstring>

#include "lib/chan/waiter.h"

namespace orvex::chan {
namespace detail {

// p and left move on as readers take bytes; left + done stays the size of the whole write.
struct PipeWrite {
  const unsigned char* p;
  std::size_t left;
  std::size_t done = 0;
};

struct PipeRead {
  unsigned char* p;
  std::size_t cap;
  std::size_t n = 0;
};

struct PipeState {
  EntryList writers;  // Entry::data points at a PipeWrite
  EntryList readers;  // Entry::data points at a PipeRead
  bool wclosed = false;
  bool rclosed = false;
  err::Error werr;  // what readers get once the writer end is closed
  err::Error rerr;  // what writers get once the reader end is closed

  // An end's own close wins: a reader end that closed itself reports kErrClosedPipe, whatever
  // error the writer end left.
  err::Error ReadCloseError() const { return !rclosed && wclosed ? werr : kErrClosedPipe; }
  err::Error WriteCloseError() const { return !wclosed && rclosed ? rerr : kErrClosedPipe; }

  // Moves bytes from the first pending write into waiting readers, and
  // completes whatever a close has decided.
  void Pump() {
    while (!rclosed) {
      Entry* we = writers.Front();
      Entry* re = readers.Front();
      if (!we || !re) break;
      auto& w = *static_cast<PipeWrite*>(we->data);
      auto& r = *static_cast<PipeRead*>(re->data);
      std::size_t n = std::min(w.left, r.cap);
      std::memcpy(r.p, w.p, n);
      w.p += n;
      w.left -= n;
      w.done += n;
      r.n = n;
      // A read is done after one copy, a write only once nothing is left: 10 bytes against reads
      // of 4 give 4, 4 and 2, and the third copy completes the write.
      Waiter::Fire(re);
      if (w.left == 0) Waiter::Fire(we);
    }
    if (rclosed) {
      FailAll(writers);
      FailAll(readers);
    } else if (wclosed && writers.Empty()) {
      // Readers fail only when no write is pending, so bytes queued before the close still arrive.
      FailAll(readers);
    }
  }

  static void FailAll(EntryList& q) {
    while (Entry* e = q.Front()) {
      // Set before the wake, so the resumed call can tell a close from a finished transfer.
      e->closed = true;
      Waiter::Fire(e);
    }
  }
};

namespace {

err::Result<std::size_t> IoResult(std::size_t n, err::Error e) {
  err::Result<std::size_t> r(n);
  r.err = std::move(e);
  return r;
}

}  // namespace
}  // namespace detail

Pipe NewPipe() {
  auto st = std::make_shared<detail::PipeState>();
  return Pipe{PipeReader(st), PipeWriter(st)};
}

boost::asio::awaitable<err::Result<std::size_t>> PipeReader::Read(boost::asio::mutable_buffer buf) const {
  // This share keeps the state alive across the wait, even if the handle is gone by then.
  std::shared_ptr<detail::PipeState> st = st_;
  if (st->rclosed) co_return detail::IoResult(0, kErrClosedPipe);
  if (buf.size() == 0) {
    co_return detail::IoResult(0, st->wclosed && st->writers.Empty() ? st->ReadCloseError() : err::Error());
  }
  detail::PipeRead op{static_cast<unsigned char*>(buf.data()), buf.size()};
  detail::Entry e;
  e.data = &op;
  detail::Waiter w(&e, 1);
  st->readers.PushBack(&e);
  st->Pump();
  if (!w.Fired()) {
    bool woken = co_await w.Wait();
    if (!woken) co_return detail::IoResult(0, kErrCanceled);
  }
  if (e.closed) co_return detail::IoResult(0, st->ReadCloseError());
  co_return detail::IoResult(op.n, err::Error());
}

void PipeReader::Close() const { CloseWithError(err::Error()); }

void PipeReader::CloseWithError(err::Error e) const {
  if (st_->rclosed) return;
  st_->rclosed = true;
  st_->rerr = e ? std::move(e) : kErrClosedPipe;
  st_->Pump();
}

boost::asio::awaitable<err::Result<std::size_t>> PipeWriter::Write(boost::asio::const_buffer data) const {
  std::shared_ptr<detail::PipeState> st = st_;
  if (st->wclosed || st->rclosed) co_return detail::IoResult(0, st->WriteCloseError());
  if (data.size() == 0) co_return detail::IoResult(0, err::Error());
  detail::PipeWrite op{static_cast<const unsigned char*>(data.data()), data.size()};
  detail::Entry e;
  e.data = &op;
  detail::Waiter w(&e, 1);
  st->writers.PushBack(&e);
  st->Pump();
  if (!w.Fired()) {
    bool woken = co_await w.Wait();
    if (!woken) co_return detail::IoResult(op.done, kErrCanceled);
  }
  // Only a close of the reader end fails a write already pending.
  if (e.closed) co_return detail::IoResult(op.done, st->rerr);
  co_return detail::IoResult(op.done, err::Error());
}

void PipeWriter::Close() const { CloseWithError(err::Error()); }

void PipeWriter::CloseWithError(err::Error e) const {
  if (st_->wclosed) return;
  st_->wclosed = true;
  // A plain Close passes an empty error, which readers see as kEOF.
  st_->werr = e ? std::move(e) : kEOF;
  st_->Pump();
}

}  // namespace orvex::chan
