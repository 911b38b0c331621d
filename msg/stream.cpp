/*
 * Builds each end-of-stream error once, on first use, and recognises a clean end by comparing with
 * Eof.
 */
#include "msg/stream.h"

namespace orvex::msg {

err::Error Eof() {
  static const err::Error kEof = err::New("EOF");
  return kEof;
}

bool IsEof(const err::Error& e) { return e == Eof(); }

err::Error UnexpectedEof() {
  static const err::Error kUnexpectedEof = err::New("unexpected EOF");
  return kUnexpectedEof;
}

}  // namespace orvex::msg
