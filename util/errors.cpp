#include "util/errors.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define ORVEX_HAVE_EXECINFO 1
#else
// musl (the router build) has no backtrace(): the unwinder walks the stack.
#include <unwind.h>
#endif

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

namespace {

constexpr int kMaxFrames = 64;

#if ORVEX_HAVE_EXECINFO
int Frames(void** frames, int max) { return backtrace(frames, max); }
char** FrameNames(void* const* frames, int n) { return backtrace_symbols(frames, n); }
#else
struct Walk {
  void** frames;
  int max;
  int n;
};

_Unwind_Reason_Code NoteFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (w->n >= w->max) return _URC_END_OF_STACK;
  w->frames[w->n++] = reinterpret_cast<void*>(_Unwind_GetIP(ctx));
  return _URC_NO_REASON;
}

int Frames(void** frames, int max) {
  Walk w{frames, max, 0};
  _Unwind_Backtrace(NoteFrame, &w);
  return w.n;
}
// A static binary has no dynamic symbols to name the addresses by.
char** FrameNames(void* const*, int) { return nullptr; }
#endif

}  // namespace

std::string CurrentStack() {
  void* frames[kMaxFrames];
  int n = Frames(frames, kMaxFrames);
  std::string out;
  if (n <= 0) return out;
  char** names = FrameNames(frames, n);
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
