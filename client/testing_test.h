#pragma once

// What the client package's tests share: the fixture's names, brought in
// with `using namespace testing;`. GCC 12 takes Asio's aligned_alloc and
// free of large coroutine frames for a mismatch, so that warning is off in
// every test that includes this.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "conn/testing/fixture.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::client::testing {

namespace asio = boost::asio;
using asio::awaitable;
using conn::testing::Listener;
using conn::testing::LogCapture;
using conn::testing::ReadFull;
using conn::testing::RunTask;
using conn::testing::TestCa;
using namespace std::chrono_literals;

}  // namespace orvex::client::testing
