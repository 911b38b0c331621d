#pragma once

// OpenSSL's record and handshake buffers (16 to 24 KiB each) kept out of the
// heap. Every TLS connection takes and frees them many times while it sets up
// and while data flows, and in the heap each one freed between the small
// blocks that live as long as a connection leaves a hole: after a burst of
// 1000 idle tunnelled connections, about 480 such holes of some 25 KiB each,
// and the partial pages at their edges, which no trim can return, kept about
// 2 KiB per connection resident. In slots of their own, page-aligned and all
// the same size, freed buffers leave no hole, and an idle slot's pages go
// back to the system whole.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvex::conn {

// Fixed slots in one reserved range of address space; the memory of a slot
// is the system's until it is used. Locked, so OpenSSL on any thread may use
// one.
class BufferSlots {
 public:
  // Requests from min to Size() bytes go to a slot.
  BufferSlots(std::size_t slots, std::size_t slotSize, std::size_t min);
  ~BufferSlots();
  BufferSlots(const BufferSlots&) = delete;
  BufferSlots& operator=(const BufferSlots&) = delete;

  // A slot for n bytes, or null when n is not a slot's request or every slot
  // is taken (the caller then uses the heap).
  void* Take(std::size_t n);
  // True when p is a slot's (and gives it back); false for any other pointer.
  bool Give(void* p);
  bool Owns(const void* p) const;
  // Hands the pages of the idle slots used since the last call back to the
  // system.
  void ReleaseIdle();

  // False when the range could not be reserved: Take then always fails.
  bool Reserved() const { return base_ != nullptr; }
  std::size_t Size() const { return slotSize_; }
  std::size_t Min() const { return min_; }
  std::size_t Taken() const;

 private:
  std::size_t index(const void* p) const;

  char* base_ = nullptr;  // null when the range could not be reserved
  std::size_t slots_;
  std::size_t slotSize_;
  std::size_t min_;
  mutable std::mutex mu_;
  std::vector<std::uint32_t> free_;  // idle slots, the last given back on top
  std::vector<bool> dirty_;          // used since its pages were released
  std::size_t fresh_ = 0;            // slots below this were handed out once
  std::size_t taken_ = 0;
};

// Makes OpenSSL allocate through the process's slots (requests of 16 KiB to
// 24 KiB) and the heap (the rest). Must run before OpenSSL allocates
// anything; false when it is too late or no range could be reserved, and
// OpenSSL then uses the heap alone.
bool KeepTlsBuffersApart();

// The idle slots' pages back to the system (with the heap's trim).
void ReleaseIdleTlsBuffers();

}  // namespace orvex::conn
