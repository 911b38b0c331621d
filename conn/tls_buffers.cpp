#include "conn/tls_buffers.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace orvex::conn {

namespace {

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

BufferSlots::BufferSlots(std::size_t chunks, std::size_t chunkSlots, std::size_t slotSize, std::size_t min)
    : chunks_(chunks),
      chunkSlots_(chunkSlots),
      slotSize_((slotSize + pageSize() - 1) / pageSize() * pageSize()),
      min_(min),
      bases_(new std::atomic<char*>[chunks]),
      shelves_(new shelf[kShelves]),
      state_(chunks) {
  for (std::size_t i = 0; i < chunks_; ++i) bases_[i].store(nullptr);
}

BufferSlots::~BufferSlots() {
  for (std::size_t i = 0; i < chunks_; ++i) {
    if (char* b = bases_[i].load()) ::munmap(b, chunkBytes());
  }
}

std::size_t BufferSlots::chunkOf(const void* p) const {
  const char* c = static_cast<const char*>(p);
  const std::size_t used = used_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    const char* b = bases_[i].load(std::memory_order_acquire);
    if (b && c >= b && c < b + chunkBytes()) return i;
  }
  return chunks_;
}

bool BufferSlots::Owns(const void* p) const { return chunkOf(p) < chunks_; }

namespace {

// Shelf numbers of the threads alive now: a thread that ends gives its
// number back, so threads that come and go (the data loops renew theirs)
// keep to their own shelves rather than wrapping round onto others'.
struct shelfNumbers {
  std::mutex mu;
  std::vector<std::size_t> free;  // given back, lowest last
  std::size_t next = 0;

  std::size_t Take() {
    std::lock_guard lock(mu);
    if (free.empty()) return next++;
    const std::size_t n = free.back();
    free.pop_back();
    return n;
  }
  void Give(std::size_t n) {
    std::lock_guard lock(mu);
    free.insert(std::upper_bound(free.begin(), free.end(), n, std::greater<>()), n);
  }
};

shelfNumbers& numbers() {
  static shelfNumbers* n = new shelfNumbers;  // threads may end after static destruction
  return *n;
}

struct threadShelf {
  const std::size_t n = numbers().Take();
  ~threadShelf() { numbers().Give(n); }
};

}  // namespace

BufferSlots::shelf& BufferSlots::shelfOf(std::unique_ptr<shelf[]>& shelves) {
  thread_local const threadShelf mine;
  return shelves[mine.n % kShelves];
}

void* BufferSlots::Take(std::size_t n) {
  if (n < min_ || n > slotSize_) return nullptr;
  // A shelved slot stays taken in its chunk's count, so no sweep unmaps it.
  shelf& sh = shelfOf(shelves_);
  for (int j = 1; j >= 0; --j) {
    if (!sh.held[j].load(std::memory_order_relaxed)) continue;
    if (void* p = sh.held[j].exchange(nullptr, std::memory_order_acquire)) return p;
  }
  std::lock_guard lock(mu_);
  std::size_t c = 0;
  for (; c < chunks_; ++c) {
    chunk& k = state_[c];
    if (!bases_[c].load(std::memory_order_relaxed)) continue;
    if (!k.free.empty() || k.fresh < chunkSlots_) break;
  }
  if (c == chunks_) {
    // Every reserved chunk is full: reserve the first free position.
    for (c = 0; c < chunks_ && bases_[c].load(std::memory_order_relaxed); ++c) {
    }
    if (c == chunks_) return nullptr;
    // Address space only: no page is the process's until a slot is written.
    void* p = ::mmap(nullptr, chunkBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED) return nullptr;
    chunk& k = state_[c];
    k.free.clear();
    k.free.reserve(chunkSlots_);
    k.dirty.assign(chunkSlots_, false);
    k.fresh = 0;
    k.taken = 0;
    bases_[c].store(static_cast<char*>(p), std::memory_order_release);
    if (used_.load(std::memory_order_relaxed) <= c) used_.store(c + 1, std::memory_order_release);
  }
  chunk& k = state_[c];
  std::size_t i;
  if (!k.free.empty()) {
    i = k.free.back();
    k.free.pop_back();
  } else {
    i = k.fresh++;
  }
  k.dirty[i] = true;
  ++k.taken;
  ++taken_;
  return bases_[c].load(std::memory_order_relaxed) + i * slotSize_;
}

bool BufferSlots::Give(void* p) {
  const std::size_t c = chunkOf(p);
  if (c == chunks_) return false;
  shelf& sh = shelfOf(shelves_);
  for (auto& h : sh.held) {
    void* none = nullptr;
    if (h.compare_exchange_strong(none, p, std::memory_order_release, std::memory_order_relaxed)) return true;
  }
  std::lock_guard lock(mu_);
  giveLocked(c, p);
  return true;
}

void BufferSlots::giveLocked(std::size_t c, void* p) {
  const char* b = bases_[c].load(std::memory_order_relaxed);
  state_[c].free.push_back(static_cast<std::uint32_t>((static_cast<const char*>(p) - b) / slotSize_));
  --state_[c].taken;
  --taken_;
}

void BufferSlots::ReleaseIdle() {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < kShelves; ++i) {
    for (auto& h : shelves_[i].held) {
      if (void* p = h.exchange(nullptr, std::memory_order_acquire)) giveLocked(chunkOf(p), p);
    }
  }
  bool kept = false;  // one empty chunk stays, for the next connection
  for (std::size_t c = 0; c < chunks_; ++c) {
    char* b = bases_[c].load(std::memory_order_relaxed);
    if (!b) continue;
    chunk& k = state_[c];
    if (k.taken == 0 && kept) {
      // Emptied for the readers first; no slot of it is taken, so no
      // reader is looking for one.
      bases_[c].store(nullptr, std::memory_order_release);
      ::munmap(b, chunkBytes());
      k = chunk();
      continue;
    }
    if (k.taken == 0) kept = true;
    for (std::uint32_t i : k.free) {
      if (!k.dirty[i]) continue;
      ::madvise(b + i * slotSize_, slotSize_, MADV_DONTNEED);
      k.dirty[i] = false;
    }
  }
}

std::size_t BufferSlots::Taken() const {
  std::lock_guard lock(mu_);
  std::size_t shelved = 0;
  for (std::size_t i = 0; i < kShelves; ++i) {
    for (const auto& h : shelves_[i].held) shelved += h.load(std::memory_order_relaxed) ? 1 : 0;
  }
  return taken_ - shelved;
}

std::size_t BufferSlots::ReservedBytes() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (std::size_t c = 0; c < chunks_; ++c) {
    if (bases_[c].load(std::memory_order_relaxed)) n += chunkBytes();
  }
  return n;
}

void* SlotMalloc(BufferSlots& slots, std::size_t n) {
  if (void* p = slots.Take(n)) return p;
  return std::malloc(n);
}

void SlotFree(BufferSlots& slots, void* p) {
  if (!slots.Give(p)) std::free(p);
}

void* SlotRealloc(BufferSlots& slots, void* p, std::size_t n) {
  if (!p) return SlotMalloc(slots, n);
  if (slots.Owns(p)) {
    if (n <= slots.Size()) return p;
    void* q = std::malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, slots.Size());
    slots.Give(p);
    return q;
  }
  if (n >= slots.Min()) {
    if (void* q = slots.Take(n)) {
      std::memcpy(q, p, std::min(::malloc_usable_size(p), n));
      std::free(p);
      return q;
    }
  }
  return std::realloc(p, n);
}

namespace {

// The record buffers (about 16.5 and 17.7 KiB) and the handshake message
// buffer (about 21.4 KiB) of OpenSSL 3. A chunk of 64 slots is 1.5 MiB of
// address space; up to 32 of them, 2048 buffers at once (a busy connection
// holds two, an idle one none). Past that, the heap.
constexpr std::size_t kChunks = 32;
constexpr std::size_t kChunkSlots = 64;
constexpr std::size_t kSlotSize = 24 * 1024;
constexpr std::size_t kSlotMin = 16 * 1024;

BufferSlots* slots = nullptr;

void* sslMalloc(std::size_t n, const char*, int) { return SlotMalloc(*slots, n); }
void sslFree(void* p, const char*, int) { SlotFree(*slots, p); }
void* sslRealloc(void* p, std::size_t n, const char*, int) { return SlotRealloc(*slots, p, n); }

}  // namespace

bool KeepTlsBuffersApart() {
  if (slots) return true;
  auto* s = new BufferSlots(kChunks, kChunkSlots, kSlotSize, kSlotMin);
  slots = s;
  if (::CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree) != 1) {
    slots = nullptr;
    delete s;
    return false;
  }
  return true;
}

void ReleaseIdleTlsBuffers() {
  if (slots) slots->ReleaseIdle();
}

std::size_t TlsBuffersReserved() { return slots ? slots->ReservedBytes() : 0; }

}  // namespace orvex::conn
