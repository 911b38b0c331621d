/*
 * Drives the pipe through small coroutines that store each result in an Outcome, so a test can
 * tell a pending operation (done is false) from a finished one. Loop owns the io_context, and
 * nothing moves until it is drained or run. The tests cover partial reads, closing from either
 * end, cancellation, and a mixed load with several writers and readers. Each Outcome is passed by
 * reference and has to outlive the task that fills it.
 */
#include "lib/chan/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/chan/spawn.h"

namespace orvex::chan {
namespace {

using boost::asio::awaitable;

struct Outcome {
  bool done = false;
  std::size_t n = 0;
  std::string text;  // bytes read
  err::Error err;
};

struct Loop {
  boost::asio::io_context ctx;
  void Drain() {
    ctx.restart();
    ctx.poll();
  }

  // Starts a write of data (kept alive by the task) and reports its outcome.
  void Write(PipeWriter w, std::string data, Outcome& out) {
    // The values are passed as parameters rather than captured: the coroutine frame keeps its
    // parameters, while the lambda object is gone once this statement ends. The frame's data is
    // also the memory the pipe copies from while the write is pending.
    Spawn(ctx, [](PipeWriter w, std::string data, Outcome& out) -> awaitable<void> {
      auto r = co_await w.Write(boost::asio::buffer(data));
      out.done = true;
      out.n = r.value;
      out.err = r.err;
    }(std::move(w), std::move(data), out));
  }

  // Starts one read with a buffer of size cap.
  void Read(PipeReader r, std::size_t cap, Outcome& out) {
    Spawn(ctx, [](PipeReader r, std::size_t cap, Outcome& out) -> awaitable<void> {
      std::string buf(cap, '\0');
      auto res = co_await r.Read(boost::asio::buffer(buf));
      out.done = true;
      out.n = res.value;
      // Cuts the buffer to the count returned, so unused zero bytes do not show up in text.
      out.text = buf.substr(0, res.value);
      out.err = res.err;
    }(std::move(r), cap, out));
  }

  // Meant for reads that can finish within one Drain, since the task writes into the local o. Use
  // Read with an Outcome of the caller's for a read that should stay pending.
  Outcome ReadNow(PipeReader r, std::size_t cap) {
    Outcome o;
    Read(std::move(r), cap, o);
    Drain();
    return o;
  }
};

TEST(Pipe, ErrorTexts) {
  EXPECT_EQ(kEOF.Message(), "EOF");
  EXPECT_EQ(kErrClosedPipe.Message(), "io: read/write on closed pipe");
}

// The 11 bytes leave in reads of 4, 4 and 3. The write finishes only with the third read, and
// reports the full 11.
TEST(Pipe, WriteWaitsUntilReadersTookEveryByte) {
  Loop loop;
  Pipe p = NewPipe();
  Outcome w;
  loop.Write(p.writer, "hello world", w);
  loop.Drain();
  EXPECT_FALSE(w.done);

  Outcome r1 = loop.ReadNow(p.reader, 4);
  EXPECT_EQ(r1.text, "hell");
  EXPECT_FALSE(r1.err);
  EXPECT_FALSE(w.done);
  Outcome r2 = loop.ReadNow(p.reader, 4);
  EXPECT_EQ(r2.text, "o wo");
  EXPECT_FALSE(w.done);
  Outcome r3 = loop.ReadNow(p.reader, 4);
  EXPECT_EQ(r3.text, "rld");
  EXPECT_TRUE(w.done);
  EXPECT_EQ(w.n, 11u);
  EXPECT_FALSE(w.err);
}

// The 16-byte read has room for both writes but completes with the 2 bytes of the first. The
// second write then waits for a read of its own.
TEST(Pipe, ReadWaitsAndTakesAtMostOneWrite) {
  Loop loop;
  Pipe p = NewPipe();
  Outcome r;
  loop.Read(p.reader, 16, r);
  loop.Drain();
  EXPECT_FALSE(r.done);

  Outcome w1, w2;
  loop.Write(p.writer, "ab", w1);
  loop.Write(p.writer, "cd", w2);
  loop.Drain();
  EXPECT_EQ(r.text, "ab");
  EXPECT_TRUE(w1.done);
  EXPECT_FALSE(w2.done);
  EXPECT_EQ(loop.ReadNow(p.reader, 16).text, "cd");
  EXPECT_TRUE(w2.done);
  EXPECT_EQ(w2.n, 2u);
}

TEST(Pipe, WriterCloseGivesEndOfStreamAfterPendingData) {
  Loop loop;
  Pipe p = NewPipe();
  Outcome w;
  loop.Write(p.writer, "xyz", w);
  loop.Drain();
  // Closes with all 3 bytes still pending. The next two reads take "xy" and "z" without error, and
  // only the read after those sees kEOF.
  p.writer.Close();
  Outcome r = loop.ReadNow(p.reader, 2);
  EXPECT_EQ(r.text, "xy");
  EXPECT_FALSE(r.err);
  r = loop.ReadNow(p.reader, 2);
  EXPECT_EQ(r.text, "z");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(w.done);
  EXPECT_EQ(w.n, 3u);
  // The write was pending before the close, so it ends as a success.
  EXPECT_FALSE(w.err);

  r = loop.ReadNow(p.reader, 2);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, kEOF);
  // End of stream is not used up by the first read that gets it.
  EXPECT_EQ(loop.ReadNow(p.reader, 2).err, kEOF);

  Outcome late;
  loop.Write(p.writer, "more", late);
  loop.Drain();
  EXPECT_TRUE(late.done);
  EXPECT_EQ(late.n, 0u);
  EXPECT_EQ(late.err, kErrClosedPipe);
}

TEST(Pipe, WriterCloseWakesWaitingReaders) {
  Loop loop;
  Pipe p = NewPipe();
  Outcome r1, r2;
  loop.Read(p.reader, 8, r1);
  loop.Read(p.reader, 8, r2);
  loop.Drain();
  p.writer.CloseWithError(err::New("upstream gone"));
  p.writer.CloseWithError(err::New("second"));  // the first error sticks
  loop.Drain();
  EXPECT_EQ(r1.err.Message(), "upstream gone");
  EXPECT_EQ(r2.err.Message(), "upstream gone");
  EXPECT_EQ(loop.ReadNow(p.reader, 8).err.Message(), "upstream gone");
}

// Two of the five bytes are taken before the close, so the failed write reports 2 along with the
// reader's error. The later write never moves a byte and gets the same error, while a read on the
// closed end gets kErrClosedPipe instead.
TEST(Pipe, ReaderCloseFailsPendingAndLaterWrites) {
  Loop loop;
  Pipe p = NewPipe();
  Outcome w;
  loop.Write(p.writer, "12345", w);
  loop.Drain();
  EXPECT_EQ(loop.ReadNow(p.reader, 2).text, "12");
  p.reader.CloseWithError(err::New("time out"));
  loop.Drain();
  EXPECT_TRUE(w.done);
  EXPECT_EQ(w.n, 2u);
  EXPECT_EQ(w.err.Message(), "time out");

  Outcome late;
  loop.Write(p.writer, "6", late);
  loop.Drain();
  EXPECT_EQ(late.n, 0u);
  EXPECT_EQ(late.err.Message(), "time out");
  EXPECT_EQ(loop.ReadNow(p.reader, 8).err, kErrClosedPipe);
}

TEST(Pipe, ReaderCloseWithoutErrorAndPendingRead) {
  Loop loop;
  Pipe p = NewPipe();
  Outcome r;
  loop.Read(p.reader, 8, r);  // another task still waits to read
  loop.Drain();
  p.reader.Close();
  loop.Drain();
  EXPECT_TRUE(r.done);
  // Closing the reader end also fails reads that other tasks have waiting on it.
  EXPECT_EQ(r.err, kErrClosedPipe);
  Outcome w;
  loop.Write(p.writer, "x", w);
  loop.Drain();
  EXPECT_EQ(w.err, kErrClosedPipe);
}

TEST(Pipe, CancelledOperationsMoveNothingMore) {
  Loop loop;
  Pipe p = NewPipe();

  boost::asio::cancellation_signal readSig;
  Outcome r;
  // Uses co_spawn directly, because Spawn gives no way to bind a cancellation slot to the task.
  boost::asio::co_spawn(loop.ctx, [](PipeReader rd, Outcome& out) -> awaitable<void> {
    std::string buf(8, '\0');
    auto res = co_await rd.Read(boost::asio::buffer(buf));
    out.done = true;
    out.n = res.value;
    out.err = res.err;
  }(p.reader, r),
                        boost::asio::bind_cancellation_slot(readSig.slot(), [](std::exception_ptr) {}));
  loop.Drain();
  readSig.emit(boost::asio::cancellation_type::terminal);
  // The cancelled task needs the loop to run before it can resume and store its outcome.
  loop.Drain();
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.err, kErrCanceled);

  // The dead read took nothing: a new write waits for a new reader.
  boost::asio::cancellation_signal writeSig;
  Outcome w;
  std::string data = "abcdef";
  boost::asio::co_spawn(loop.ctx, [](PipeWriter wr, const std::string& data, Outcome& out) -> awaitable<void> {
    auto res = co_await wr.Write(boost::asio::buffer(data));
    out.done = true;
    out.n = res.value;
    out.err = res.err;
  }(p.writer, data, w),
                        boost::asio::bind_cancellation_slot(writeSig.slot(), [](std::exception_ptr) {}));
  loop.Drain();
  EXPECT_FALSE(w.done);
  EXPECT_EQ(loop.ReadNow(p.reader, 2).text, "ab");
  writeSig.emit(boost::asio::cancellation_type::terminal);
  loop.Drain();
  EXPECT_TRUE(w.done);
  // Two of the six bytes had gone to the reader before the cancel, and the count keeps them.
  EXPECT_EQ(w.n, 2u);
  EXPECT_EQ(w.err, kErrCanceled);

  // The rest of the cancelled write is not delivered.
  Outcome next;
  loop.Read(p.reader, 8, next);
  loop.Drain();
  // Had "cdef" stayed queued, this read would have finished at once.
  EXPECT_FALSE(next.done);
  Outcome w2;
  loop.Write(p.writer, "Z", w2);
  loop.Drain();
  EXPECT_EQ(next.text, "Z");
  EXPECT_TRUE(w2.done);
}

// Writers and readers of many sizes at once: no byte is lost or repeated,
// and with one reader (as the tee has) every write comes out whole, in the
// order the writes began.
TEST(Pipe, ManyWritersAndReadersKeepEveryByte) {
  // One reader allows an exact comparison of the order; three make reads queue up and compete for
  // the pieces of a write.
  for (int readers : {1, 3}) {
    SCOPED_TRACE(readers);
    Loop loop;
    Pipe p = NewPipe();
    std::vector<std::string> begun;
    std::string out;
    int writersLeft = 3;
    for (int w = 0; w < 3; ++w) {
      Spawn(loop.ctx, [](PipeWriter wr, int w, std::vector<std::string>& begun, int& left) -> awaitable<void> {
        for (int k = 0; k < 40; ++k) {
          // Chunks are 1 to 13 copies of the writer's letter plus a capital for the round. For w =
          // 1 and k = 8, (7 + 8) % 13 is 2, giving three letters and "bbbI".
          std::string chunk(static_cast<std::size_t>(1 + (w * 7 + k) % 13), static_cast<char>('a' + w));
          chunk += static_cast<char>('A' + k % 26);
          // Recorded right before the write with no suspension in between, so begun has the order
          // in which writes enter the queue.
          begun.push_back(chunk);
          auto r = co_await wr.Write(boost::asio::buffer(chunk));
          EXPECT_FALSE(r.err);
          EXPECT_EQ(r.value, chunk.size());
          // Yielding on some rounds only varies how the writers interleave.
          if (k % 3 == 0) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          }
        }
        // Only the last writer to finish closes the shared end; an earlier close would fail the
        // writes the others have yet to start.
        if (--left == 0) wr.Close();
      }(p.writer, w, begun, writersLeft));
    }
    for (int r = 0; r < readers; ++r) {
      Spawn(loop.ctx, [](PipeReader rd, int r, std::string& out) -> awaitable<void> {
        // Sizes cycle from 1 to 7, since 7 % 7 + 1 is 1 again. Each reader starts at a different
        // size.
        for (std::size_t cap = 1 + static_cast<std::size_t>(r);; cap = cap % 7 + 1) {
          std::string buf(cap, '\0');
          auto res = co_await rd.Read(boost::asio::buffer(buf));
          if (res.err) {
            EXPECT_EQ(res.err, kEOF);
            co_return;
          }
          out.append(buf, 0, res.value);
        }
      }(p.reader, r, out));
    }
    // Returns once all writers and readers have ended; the readers end on the kEOF from the final
    // close.
    loop.ctx.run();
    ASSERT_EQ(begun.size(), 120u);
    std::string want;
    for (const auto& c : begun) want += c;
    if (readers == 1) {
      EXPECT_EQ(out, want);
    } else {
      // With three readers the order of the appends is not checked, only that the same bytes came
      // out the same number of times.
      std::sort(out.begin(), out.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(out, want);
    }
  }
}

}  // namespace
}  // namespace orvex::chan
