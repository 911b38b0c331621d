#pragma once

// The pool of small copy buffers shared by every join and body read of the
// process: a buffer is taken for one copy and given back on every way out,
// so copying allocates nothing per pass.

#include <cstddef>
#include <memory>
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

// The copy loop's large buffers. A copy borrows one only once its source has
// data to read and gives it back before it waits again, so an idle
// connection holds none and a busy one moves up to 16 KiB per read and write
// instead of 256 bytes: the small device pays per 16 KiB, not per 256 bytes,
// and memory stays bounded by the pool's total however many connections are
// busy. When every buffer is lent, a copy falls back to a LeakyBuf buffer.
inline constexpr std::size_t kCopyBufSize = 16 * 1024;
inline constexpr std::size_t kCopyPoolTotal = 4 << 20;  // 256 buffers lent at most
// Before those, a copy takes a wide buffer, 64 KiB, while any is free: a
// transfer then makes a quarter of the reads, which saved about a tenth of
// its CPU per byte. 64 of them at most, in slots of their own (BufferSlots),
// so the sweep hands idle ones back to the system whole.
inline constexpr std::size_t kWideBufSize = 64 * 1024;
inline constexpr std::size_t kWideChunks = 4;
inline constexpr std::size_t kWideChunkBufs = 16;
// Idle buffers kept for the next burst; the rest go back to the heap.
inline constexpr std::size_t kCopyPoolKeep = 8;

// Take and Give never wait. Locked, so tasks of any thread may share one pool.
class CopyPool {
 public:
  CopyPool(std::size_t total, std::size_t bufSize, std::size_t keep)
      : bufSize_(bufSize), maxOut_(bufSize ? total / bufSize : 0), keep_(keep) {}
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  // A buffer of BufSize() bytes (contents undefined), or null when the
  // pool's total is lent.
  std::unique_ptr<char[]> Take();
  // Gives back a buffer that Take lent.
  void Give(std::unique_ptr<char[]> buf);

  std::size_t BufSize() const { return bufSize_; }
  // Buffers lent now, and idle ones kept.
  std::size_t Out() const;
  std::size_t Free() const;

 private:
  const std::size_t bufSize_;
  const std::size_t maxOut_;
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::size_t out_ = 0;
  std::vector<std::unique_ptr<char[]>> freeList_;
};

}  // namespace orvex::conn
