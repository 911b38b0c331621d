#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::err {

// The one error value of the system. A default-constructed Error is "no
// error"; any other carries the exact message text that callers print or log.
// Cheap to copy: the text is shared.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}

  explicit operator bool() const { return msg_ != nullptr; }
  const std::string& Message() const;

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.msg_ || !b.msg_) return a.msg_ == b.msg_;
    return *a.msg_ == *b.msg_;
  }

 private:
  std::shared_ptr<const std::string> msg_;
};

inline Error New(std::string message) { return Error(std::move(message)); }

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
