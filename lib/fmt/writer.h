#pragma once

#include <string>
#include <string_view>

// Where a program's own text goes: standard output or error, or a string in
// tests. Not iostreams: the shipped binary then links none of their locale
// machinery, about half of the C++ library's share of a router build.
namespace orvex::fmt {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
};

// Through stdio, flushed at every write as std::cerr is and as the callers
// flushed std::cout: the text is out before the process goes on or ends.
Writer& Stdout();
Writer& Stderr();

// Keeps everything written, for tests.
class StringWriter final : public Writer {
 public:
  void Write(std::string_view text) override { text_ += text; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace orvex::fmt
