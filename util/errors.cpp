/*
 * Turns a crash into report text: an exception's message and the calling thread's stack become
 * plain strings, which MakePanicTrace joins with the reporting address. The stack limit is applied
 * both when collecting and when joining, so a stack from elsewhere is cut too.
 */
#include "util/errors.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "version/service.h"

namespace orvex::util {

std::string MakePanicTrace(std::string_view value, std::string_view stack) {
  std::string out = "panic: ";
  out += value;
  out += "\n\n";
  out += stack.substr(0, kPanicStackLimit);
  out += "\n\nOh noes! velmor crashed!\n\nPlease submit the stack trace and any relevant information to:\n";
  out += version::kSiteUrl;
  return out;
}

std::string CurrentStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::string out;
  if (n <= 0) return out;
  // backtrace_symbols returns one malloc'd block, or null on failure; the loop then prints raw
  // addresses, and a single free covers every name.
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < kPanicStackLimit; ++i) {
    if (names) {
      out += names[i];
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
    }
    out += '\n';
  }
  std::free(names);
  if (out.size() > kPanicStackLimit) out.resize(kPanicStackLimit);
  return out;
}

std::string DescribeException(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace orvex::util
