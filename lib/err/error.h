#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::err {

// What sort of failure an error is, decided where it is made. Code that
// treats failures differently asks for the kind; the text is only printed
// or logged, so rewording a message changes nothing else.
enum class Kind : std::uint8_t {
  kOther,          // nothing more to know than the text
  kEof,            // the stream ended where it may
  kUnexpectedEof,  // the stream ended inside a frame, message or head
  kClosed,         // this process closed the connection or cancelled the operation under it
  kTimeout,        // a connection's deadline passed
  kPipeClosed,     // an end of an in-memory pipe was closed or cut
  kCanceled,       // an operation's waiter was cancelled
  kRefused,        // the peer refused the connection
  kReset,          // the peer reset the connection
  kTls,            // TLS set-up, handshake or records failed
  kProtocol,       // the peer's bytes broke the protocol
};

// The one error value of the system. A default-constructed Error is "no
// error"; any other carries its kind and the exact message text that
// callers print or log. Cheap to copy: the text is shared.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : Error(Kind::kOther, std::move(message)) {}
  Error(Kind kind, std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))), kind_(kind) {}

  explicit operator bool() const { return msg_ != nullptr; }
  const std::string& Message() const;
  // kOther for no error as well; test with Is for a particular kind.
  Kind GetKind() const { return kind_; }
  bool Is(Kind kind) const { return msg_ != nullptr && kind_ == kind; }

  // Same kind and same text.
  friend bool operator==(const Error& a, const Error& b) {
    if (!a.msg_ || !b.msg_) return a.msg_ == b.msg_;
    return a.kind_ == b.kind_ && *a.msg_ == *b.msg_;
  }

 private:
  std::shared_ptr<const std::string> msg_;
  Kind kind_ = Kind::kOther;
};

inline Error New(std::string message) { return Error(std::move(message)); }
inline Error New(Kind kind, std::string message) { return Error(kind, std::move(message)); }

// A result or an error, for operations that return both (C++20 has no std::expected).
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit like a return value
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  explicit operator bool() const { return !err; }
};

}  // namespace orvex::err
