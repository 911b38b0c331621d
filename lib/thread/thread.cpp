/*
 * Starts POSIX threads with a stated stack size and measures how much of a stack has been touched.
 * Start and SetDefaultStack both put the size through StackSize and hand back a pthread error code
 * as an error value. started_ decides whether id_ names a thread still to be joined, and Join, the
 * moves and the destructor go by it. OwnStackSize and StackUsed look at the calling thread, so
 * they have to run on the thread being measured.
 */
#include "lib/thread/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace orvex::thread {

namespace {

std::size_t pageSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void* trampoline(void* arg) {
  // Takes over the heap copy that Start made, so it is freed on this thread once the function has
  // returned.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

std::size_t StackSize(std::size_t bytes) {
  std::size_t n = bytes * kSanitizerScale;
  long min = ::sysconf(_SC_THREAD_STACK_MIN);
  if (min > 0 && n < static_cast<std::size_t>(min)) n = static_cast<std::size_t>(min);
  if (n < static_cast<std::size_t>(PTHREAD_STACK_MIN)) n = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  const std::size_t page = pageSize();
  // Rounds up to whole pages: with pages of 4096 bytes, 100000 becomes 25 pages, 102400 bytes.
  return (n + page - 1) / page * page;
}

Thread::~Thread() { Join(); }

Thread::Thread(Thread&& other) noexcept : id_(other.id_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Joining comes first: overwriting id_ would lose the handle of a thread still to be joined.
    Join();
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

err::Result<Thread> Thread::Start(std::size_t stack, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return err::New(std::strerror(rc));
  int rc = ::pthread_attr_setstacksize(&attr, StackSize(stack));
  auto* arg = new std::function<void()>(std::move(fn));
  Thread t;
  if (rc == 0) rc = ::pthread_create(&t.id_, &attr, trampoline, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was created to run trampoline, so arg still belongs to this function.
    delete arg;
    return err::New(std::strerror(rc));
  }
  t.started_ = true;
  return t;
}

void Thread::Join() {
  if (!started_) return;
  ::pthread_join(id_, nullptr);
  started_ = false;
}

err::Error SetDefaultStack(std::size_t bytes) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return err::New(std::strerror(rc));
  int rc = ::pthread_attr_setstacksize(&attr, StackSize(bytes));
  if (rc == 0) rc = ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return err::New(std::strerror(rc));
  return {};
}

namespace {

bool ownStack(char*& low, std::size_t& size) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  int rc = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  low = static_cast<char*>(addr);
  return rc == 0;
}

}  // namespace

std::size_t OwnStackSize() {
  char* low = nullptr;
  std::size_t size = 0;
  return ownStack(low, size) ? size : 0;
}

std::size_t StackUsed() {
  char* low = nullptr;
  std::size_t size = 0;
  if (!ownStack(low, size)) return 0;
  const std::size_t page = pageSize();
  // The stack's ends on page boundaries: mincore wants an aligned start.
  // musl's stack size is no multiple of the page (its thread data sits just
  // above, in the same mapping), and the page holding the top is the one a
  // new thread has touched first: the end rounds up.
  auto start = reinterpret_cast<std::uintptr_t>(low);
  auto top = start + size;
  auto first = (start + page - 1) / page * page;
  auto end = (top + page - 1) / page * page;
  if (end <= first) return 0;
  std::vector<unsigned char> resident((end - first) / page);
  if (::mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return 0;
  for (std::size_t i = 0; i < resident.size(); ++i) {
    // Pages are read from the low end up, so the first resident one is the deepest touched, and
    // the distance from it to top is the use. Bit 0 marks a page as resident.
    if (resident[i] & 1) return top > first + i * page ? top - (first + i * page) : 0;
  }
  return 0;
}

}  // namespace orvex::thread
