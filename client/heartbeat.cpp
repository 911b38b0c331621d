#include "client/heartbeat.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/model.h"
#include "conn/close_on_exit.h"
#include "msg/conn.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;
using Steady = std::chrono::steady_clock;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t monoNanos(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The tick after now of a ticker whose next tick was due at due. Ticks
// missed meanwhile are dropped; the phase is kept.
Steady::time_point nextTick(Steady::time_point due, Steady::duration period, Steady::time_point now) {
  // With due 10, period 5 and now 23, 13 / 5 + 1 gives 3 periods and the result is 25. When now
  // equals due the result is one period later, so it is strictly after now. The period must be
  // positive.
  if (due <= now) due += ((now - due) / period + 1) * period;
  return due;
}

}  // namespace

std::string FormatLogTime(std::int64_t unixNanos) {
  std::int64_t secs = unixNanos / 1'000'000'000;
  std::int64_t frac = unixNanos % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 gives 0
  // and -1, which becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  localtime_r(&t, &local);
  char head[64];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = head;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    // Turns ".500000000" into ".5". The fraction is not zero here, so a digit is left after the
    // point.
    f.erase(f.find_last_not_of('0') + 1);
    out += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &local);
  out += zone;
  return out;
}

awaitable<void> ClientModel::heartbeat(std::shared_ptr<LastPong> lastPong, std::shared_ptr<conn::Conn> c) {
  auto self = shared_from_this();
  conn::CloseOnExit closer{*c};
  if (!crashInHeartbeat_.empty()) throw std::runtime_error(crashInHeartbeat_);

  // Intervals are measured on the steady clock: routers often boot with the
  // clock at 1970 and jump it by decades when NTP answers.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const Steady::time_point start = Steady::now();
  Steady::time_point nextPing = start + timings_.pingInterval;
  Steady::time_point nextCheck = start + timings_.pongCheck;
  std::optional<Steady::time_point> lastPing;
  std::int64_t lastPingUnix = 0;

  for (;;) {
    timer.expires_at(std::min(nextPing, nextCheck));
    co_await timer.async_wait(boost::asio::use_awaitable);
    Steady::time_point now = Steady::now();

    if (now >= nextCheck) {
      nextCheck = nextTick(nextCheck, timings_.pongCheck, now);
      // Only a Pong strictly earlier than the last Ping is missing.
      if (lastPing && lastPong->monoNanos.load() < monoNanos(*lastPing) && now - *lastPing > timings_.pongGrace) {
        Info("Last ping: %v, Last pong: %v", FormatLogTime(lastPingUnix), FormatLogTime(lastPong->unixNanos.load()));
        Info("Connection stale, haven't gotten PongMsg in %d seconds",
             std::chrono::duration_cast<std::chrono::seconds>(now - *lastPing).count());
        co_return;
      }
    }

    if (now >= nextPing) {
      nextPing = nextTick(nextPing, timings_.pingInterval, now);
      if (err::Error e = co_await msg::WriteMsg(*c, msg::Ping{})) {
        c->Debug("Got error %v when writing PingMsg", e);
        co_return;
      }
      lastPing = Steady::now();
      lastPingUnix = unixNow();
    }
  }
}

}  // namespace orvex::client
