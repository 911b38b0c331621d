#pragma once

#include <memory>
#include <utility>

#include "conn/conn.h"

namespace orvex::conn {

// Borrows a connection and closes it on every way out of the scope that
// holds the guard. Bound once: a wrap that hands back another connection
// gets a guard of its own.
class CloseOnExit {
 public:
  explicit CloseOnExit(Conn& c) noexcept : c_(c) {}
  ~CloseOnExit() { c_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Conn& c_;
};

// Owns a connection: closes it on every way out of the scope that holds the
// guard, then destroys it. Release hands it on still open, and the guard is
// then empty. Moving the guard moves the ownership; it is never re-pointed.
class ClosingConn {
 public:
  ClosingConn() = default;
  explicit ClosingConn(std::unique_ptr<Conn> c) noexcept : c_(std::move(c)) {}
  ClosingConn(ClosingConn&&) noexcept = default;
  ClosingConn& operator=(ClosingConn&&) = delete;
  ClosingConn(const ClosingConn&) = delete;
  ClosingConn& operator=(const ClosingConn&) = delete;
  ~ClosingConn() {
    if (c_) c_->Close();
  }

  Conn& operator*() const { return *c_; }
  Conn* operator->() const { return c_.get(); }
  explicit operator bool() const { return c_ != nullptr; }
  std::unique_ptr<Conn> Release() noexcept { return std::move(c_); }

 private:
  std::unique_ptr<Conn> c_;
};

}  // namespace orvex::conn
