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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvex::conn {

// Fixed slots in ranges of address space reserved a chunk at a time, as
// connections need them: under strict overcommit (vm.overcommit_memory=2)
// a reservation counts in full whatever its flags, so only the chunks in use
// are held, and a chunk whose slots are all idle goes back with the heap's
// sweep. The memory of a slot is the system's until it is used. Locked, so
// OpenSSL on any thread may use one; each thread first keeps the last two
// slots it gave back on a shelf of its own, because a connection that
// moves data takes and gives its record buffers once per record, and on
// every core at once the lock was a fifth of the copy's time.
class BufferSlots {
 public:
  // At most chunks chunks of chunkSlots slots each; requests from min to
  // Size() bytes go to a slot.
  BufferSlots(std::size_t chunks, std::size_t chunkSlots, std::size_t slotSize, std::size_t min);
  ~BufferSlots();
  BufferSlots(const BufferSlots&) = delete;
  BufferSlots& operator=(const BufferSlots&) = delete;

  // A slot for n bytes, or null when n is not a slot's request, every slot
  // is taken or no more address space could be reserved (the caller then
  // uses the heap). The chunks first reserved are filled first, so that
  // later ones empty and can go back.
  void* Take(std::size_t n);
  // True when p is a slot's (and gives it back); false for any other pointer.
  // The slot given back last is handed out first, while its lines are warm.
  bool Give(void* p);
  bool Owns(const void* p) const;
  // Hands the pages of the idle slots used since the last call back to the
  // system (the shelved ones too), and the chunks with no slot taken but the
  // first.
  void ReleaseIdle();

  std::size_t Size() const { return slotSize_; }
  std::size_t Min() const { return min_; }
  // Slots held by callers (not the shelved ones).
  std::size_t Taken() const;
  // Address space reserved now.
  std::size_t ReservedBytes() const;

 private:
  struct chunk {
    std::vector<std::uint32_t> free;  // idle slots, the last given back on top
    std::vector<bool> dirty;          // used since its pages were released
    std::size_t fresh = 0;            // slots below this were handed out once
    std::size_t taken = 0;
  };

  // A thread's last two given-back slots; threads beyond kShelves share.
  // Apart, so that threads do not fight over one line.
  static constexpr std::size_t kShelves = 32;
  struct alignas(64) shelf {
    std::atomic<void*> held[2] = {nullptr, nullptr};
  };
  static shelf& shelfOf(std::unique_ptr<shelf[]>& shelves);
  void giveLocked(std::size_t c, void* p);

  std::size_t chunkBytes() const { return chunkSlots_ * slotSize_; }
  // The chunk holding p, or chunks_ for none. Without the lock: a chunk is
  // unmapped only when none of its slots is taken.
  std::size_t chunkOf(const void* p) const;

  std::size_t chunks_;
  std::size_t chunkSlots_;
  std::size_t slotSize_;
  std::size_t min_;
  // The chunks' ranges, null where none is reserved; read without the lock.
  std::unique_ptr<std::atomic<char*>[]> bases_;
  // Chunk positions ever used: Owns looks no further.
  std::atomic<std::size_t> used_{0};
  std::unique_ptr<shelf[]> shelves_;
  mutable std::mutex mu_;
  std::vector<chunk> state_;
  std::size_t taken_ = 0;
};

// The allocation functions that OpenSSL is given, over any slots (tests
// use their own): a request of a slot's size goes to a slot when one is
// free, the rest to the heap, and a reallocation moves the bytes between
// the two as the new size asks.
void* SlotMalloc(BufferSlots& slots, std::size_t n);
void* SlotRealloc(BufferSlots& slots, void* p, std::size_t n);
void SlotFree(BufferSlots& slots, void* p);

// Makes OpenSSL allocate through the process's slots (requests of 16 KiB to
// 24 KiB) and the heap (the rest). Must run before OpenSSL allocates
// anything; false when it is too late, and OpenSSL then uses the heap alone.
bool KeepTlsBuffersApart();

// The idle slots' pages back to the system, and the idle chunks' address
// space (with the heap's trim).
void ReleaseIdleTlsBuffers();
// Address space the process's slots hold now.
std::size_t TlsBuffersReserved();

}  // namespace orvex::conn
