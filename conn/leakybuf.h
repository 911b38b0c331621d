#pragma once

// The pool of small copy buffers shared by every join and body read of the
// process: a buffer is taken for one copy and given back on every way out,
// so copying allocates nothing per pass.

#include <cstddef>
#include <mutex>
#include <vector>

namespace orvex::conn {

// The pool of the process: 256-byte buffers (the copy loop's largest read),
// at most 4096 of them kept idle (1 MiB).
inline constexpr std::size_t kLeakyBufSize = 256;
inline constexpr std::size_t kLeakyBufMaxFree = 4096;

// Get and Put never wait. Locked, so tasks of any thread may share one pool.
class LeakyBuf {
 public:
  LeakyBuf(std::size_t maxFree, std::size_t bufSize) : bufSize_(bufSize), maxFree_(maxFree) {}
  LeakyBuf(const LeakyBuf&) = delete;
  LeakyBuf& operator=(const LeakyBuf&) = delete;

  // An idle buffer, or a new zero-filled one of bufSize bytes.
  std::vector<char> Get();
  // Keeps the buffer when there is room, else drops it. A buffer of another
  // size is a programming error: throws std::invalid_argument with "invalid
  // buffer size that's put into leaky buffer".
  void Put(std::vector<char> buf);

  std::size_t BufSize() const { return bufSize_; }
  // Idle buffers now.
  std::size_t Free() const;

 private:
  const std::size_t bufSize_;
  const std::size_t maxFree_;
  mutable std::mutex mu_;
  std::vector<std::vector<char>> freeList_;
};

}  // namespace orvex::conn
