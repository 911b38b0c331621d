/*
 * Hands out one shared writer for each standard stream, writing by length so that NUL bytes pass
 * through.
 */
#include "lib/fmt/writer.h"

#include <cstdio>

namespace orvex::fmt {

namespace {

class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), f_);
    std::fflush(f_);
  }

 private:
  // Borrowed, never closed here.
  std::FILE* f_;
};

}  // namespace

Writer& Stdout() {
  static FileWriter w(stdout);
  return w;
}

Writer& Stderr() {
  static FileWriter w(stderr);
  return w;
}

}  // namespace orvex::fmt
