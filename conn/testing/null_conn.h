#pragma once

// A connection on which everything but reading and writing succeeds and does
// nothing, under a fixed id; the tests' in-memory connections build on it and
// override what they play.

#include <string>
#include <string_view>

#include "conn/conn.h"

namespace orvex::conn::testing {

class NullConn : public Conn {
 public:
  explicit NullConn(std::string id) : id_(std::move(id)), prefix_("[" + id_ + "]") {}

  err::Error Close() override { return {}; }
  err::Error CloseRead() override { return {}; }
  err::Error SetDeadline(Deadline) override { return {}; }
  err::Error SetReadDeadline(Deadline) override { return {}; }
  err::Error SetWriteDeadline(Deadline) override { return {}; }
  std::string Id() const override { return id_; }
  void SetType(std::string_view) override {}
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  err::Error StartTLS(const TlsConfig&) override { return {}; }
  err::Error ServTls(const TlsConfig&) override { return {}; }
  chan::Mutex& WriteLock() override { return writeLock_; }
  void AddLogPrefix(std::string_view) override {}
  void ClearLogPrefixes() override {}
  std::string_view LogPrefix() const override { return prefix_; }
  // Logs nothing unless a fake keeps its lines.
  bool Enabled(log::Level) const override { return false; }
  void Emit(log::Level, std::uint32_t, std::string) override {}

 private:
  std::string id_;
  std::string prefix_;
  chan::Mutex writeLock_;
};

}  // namespace orvex::conn::testing
