#pragma once

// Threads with a stack of a stated size, started without exceptions. The
// platform's default stack is 8 MiB of address space per thread, which a
// router with a small address limit (ulimit -v) cannot give; std::thread has
// no way to ask for less and throws when the stack cannot be had.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "lib/err/error.h"

namespace orvex::thread {

// The sanitizers' instrumented frames are several times larger: stacks are
// scaled by this under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizerScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kSanitizerScale = 4;
#else
inline constexpr std::size_t kSanitizerScale = 1;
#endif
#else
inline constexpr std::size_t kSanitizerScale = 1;
#endif

// ThreadSanitizer's runtime enlarges the stacks it is asked for and touches
// them itself: under it a thread's stack size and use say nothing about ours.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// bytes, scaled for the sanitizers and rounded up to whole pages and to the
// platform's minimum.
std::size_t StackSize(std::size_t bytes);

// One thread, joined by Join or by the destructor.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn on a new thread with a stack of StackSize(stack) bytes. Fails
  // with the system's reason ("Resource temporarily unavailable" when the
  // stack or the thread cannot be had); fn is then not run.
  static err::Result<Thread> Start(std::size_t stack, std::function<void()> fn);

  bool Joinable() const { return started_; }
  void Join();

 private:
  pthread_t id_{};
  bool started_ = false;
};

// Sets the stack of the threads that libraries start with the default
// attributes (Asio's resolver thread, std::thread) to StackSize(bytes).
err::Error SetDefaultStack(std::size_t bytes);

// Bytes of the calling thread's stack that have been touched: its resident
// pages from the top down to the deepest one. For measuring what a
// thread needs.
std::size_t StackUsed();
// The size of the calling thread's stack.
std::size_t OwnStackSize();

}  // namespace orvex::thread
