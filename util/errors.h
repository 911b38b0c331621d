#pragma once

// The crash text printed when a task dies of an escaped exception.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace orvex::util {

// The stack text in a crash report is cut to this many bytes.
inline constexpr std::size_t kPanicStackLimit = 4096;

// "panic: <value>", the stack text (at most kPanicStackLimit bytes), and
// where to report the crash.
std::string MakePanicTrace(std::string_view value, std::string_view stack);

// The calling thread's stack, best effort: one line per frame as the C
// library's backtrace_symbols gives it (addresses where names are
// unknown), at most kPanicStackLimit bytes.
std::string CurrentStack();

// The text of an escaped exception: what() of a std::exception.
std::string DescribeException(std::exception_ptr e);

}  // namespace orvex::util
