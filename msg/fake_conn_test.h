#pragma once

// An in-memory connection for the tests, with fault injection: reads cut at
// chosen positions or limited in size, an error at a chosen read or write,
// writes that hand the loop over between small pieces (as a socket's
// partial writes do), and the debug lines logged on it.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/conn.h"
#include "conn/testing/null_conn.h"

namespace orvex::msg::fake {

namespace asio = boost::asio;

// The prefix of every line logged on a FakeConn.
inline constexpr std::string_view kPrefix = "[ctl:1f]";

class FakeConn : public conn::testing::NullConn {
 public:
  FakeConn() : NullConn("ctl:1f") {}

  // What reads return, in order; the end of it is the end of the stream.
  std::string input;
  // Each read returns at most this many bytes...
  std::size_t readLimit = std::numeric_limits<std::size_t>::max();
  // ...and never crosses one of these input positions.
  std::vector<std::size_t> cuts;
  // The read with this number (from 0) fails with readError.
  std::optional<std::size_t> failRead;
  err::Error readError = err::New("read failed");
  // How many empty, error-free reads to return before the input.
  std::size_t emptyReads = 0;

  // Everything written, in order.
  std::string output;
  // Writes go out in pieces of this size, each followed by a yield.
  std::size_t writePiece = std::numeric_limits<std::size_t>::max();
  std::optional<std::size_t> failWrite;

  bool debugEnabled = true;
  std::vector<std::string> debug;

  std::size_t reads = 0;
  std::size_t pos = 0;

  asio::awaitable<conn::IoResult> Read(std::span<char> buf) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::size_t index = reads++;
    if (failRead && *failRead == index) co_return conn::IoResult{0, readError};
    if (emptyReads > 0) {
      --emptyReads;
      co_return conn::IoResult{};
    }
    if (buf.empty()) co_return conn::IoResult{};
    if (pos >= input.size()) co_return conn::IoResult{0, conn::Eof()};
    std::size_t end = input.size();
    for (std::size_t c : cuts)
      if (c > pos) end = std::min(end, c);
    std::size_t n = std::min({buf.size(), readLimit, end - pos});
    std::copy_n(input.data() + pos, n, buf.data());
    pos += n;
    co_return conn::IoResult{n, {}};
  }

  asio::awaitable<conn::IoResult> Write(std::span<const char> buf) override {
    std::size_t index = writes_++;
    if (failWrite && *failWrite == index) co_return conn::IoResult{0, err::New("write failed")};
    std::size_t done = 0;
    while (done < buf.size()) {
      std::size_t n = std::min(writePiece, buf.size() - done);
      output.append(buf.data() + done, n);
      done += n;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return conn::IoResult{done, {}};
  }

 protected:
  bool Enabled(log::Level level) const override {
    return debugEnabled || level > log::Level::kDebug;
  }
  void Emit(log::Level level, std::uint32_t, std::string message) override {
    (level == log::Level::kDebug ? debug : other).push_back(std::move(message));
  }

 public:
  // Lines at other levels.
  std::vector<std::string> other;

 private:
  std::size_t writes_ = 0;
};

// A debug line as the connection writes it.
inline std::string Logged(std::string_view text) {
  return std::string(kPrefix) + " " + std::string(text);
}

// Runs one task to its end on a fresh loop and returns its result.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The frame bytes of a body, written out by hand: the little-endian length.
inline std::string Frame(std::string_view body) {
  std::string out;
  std::size_t n = body.size();
  for (int i = 0; i < 8; ++i, n >>= 8) out += static_cast<char>(n & 0xFF);
  out.append(body);
  return out;
}

}  // namespace orvex::msg::fake
