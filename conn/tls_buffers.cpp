/*
 * Serves OpenSSL's mid-sized allocations from equal, page-aligned slots in one mapped range and
 * the rest from malloc. The installer creates the slots and gives OpenSSL three hooks; a pointer's
 * address alone tells them later which side it came from. One mutex guards the idle list and the
 * marks of used slots, while the range itself stays fixed once built, so ownership checks take no
 * lock.
 */
#include "conn/tls_buffers.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvex::conn {

namespace {

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

// The slot size is rounded up to whole pages, so releasing one slot never touches a neighbour:
// with 16 KiB pages, 24 KiB becomes 32 KiB.
BufferSlots::BufferSlots(std::size_t slots, std::size_t slotSize, std::size_t min)
    : slots_(slots), slotSize_((slotSize + pageSize() - 1) / pageSize() * pageSize()), min_(min) {
  // Address space only: no page is the process's until a slot is written.
  void* p = ::mmap(nullptr, slots_ * slotSize_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<char*>(p);
  dirty_.assign(slots_, false);
  // Room for every slot up front, so giving one back does not allocate.
  free_.reserve(slots_);
}

BufferSlots::~BufferSlots() {
  if (base_) ::munmap(base_, slots_ * slotSize_);
}

bool BufferSlots::Owns(const void* p) const {
  const char* c = static_cast<const char*>(p);
  return base_ && c >= base_ && c < base_ + slots_ * slotSize_;
}

std::size_t BufferSlots::index(const void* p) const {
  return static_cast<std::size_t>(static_cast<const char*>(p) - base_) / slotSize_;
}

void* BufferSlots::Take(std::size_t n) {
  if (!base_ || n < min_ || n > slotSize_) return nullptr;
  std::lock_guard lock(mu_);
  std::size_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else if (fresh_ < slots_) {
    i = fresh_++;
  } else {
    return nullptr;
  }
  dirty_[i] = true;
  ++taken_;
  return base_ + i * slotSize_;
}

bool BufferSlots::Give(void* p) {
  if (!Owns(p)) return false;
  std::lock_guard lock(mu_);
  free_.push_back(static_cast<std::uint32_t>(index(p)));
  --taken_;
  return true;
}

void BufferSlots::ReleaseIdle() {
  if (!base_) return;
  std::lock_guard lock(mu_);
  for (std::uint32_t i : free_) {
    if (!dirty_[i]) continue;
    ::madvise(base_ + i * slotSize_, slotSize_, MADV_DONTNEED);
    dirty_[i] = false;
  }
}

std::size_t BufferSlots::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

namespace {

// The record buffers (about 16.5 and 17.7 KiB) and the handshake message
// buffer (about 21.4 KiB) of OpenSSL 3; room for 2048 of them at once, which
// is address space, not memory. Past that, the heap.
constexpr std::size_t kSlots = 2048;
constexpr std::size_t kSlotSize = 24 * 1024;
constexpr std::size_t kSlotMin = 16 * 1024;

BufferSlots* slots = nullptr;

void* sslMalloc(std::size_t n, const char*, int) {
  if (void* p = slots->Take(n)) return p;
  return std::malloc(n);
}

void sslFree(void* p, const char*, int) {
  if (!slots->Give(p)) std::free(p);
}

// Moving between slot and heap needs a copy. A slot's request size is not kept, so the whole slot
// is copied out; a heap block gives its usable size, cut to n when shrinking.
void* sslRealloc(void* p, std::size_t n, const char* file, int line) {
  if (!p) return sslMalloc(n, file, line);
  if (slots->Owns(p)) {
    if (n <= slots->Size()) return p;
    void* q = std::malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, slots->Size());
    slots->Give(p);
    return q;
  }
  if (n >= slots->Min()) {
    if (void* q = slots->Take(n)) {
      std::memcpy(q, p, std::min(::malloc_usable_size(p), n));
      std::free(p);
      return q;
    }
  }
  return std::realloc(p, n);
}

}  // namespace

bool KeepTlsBuffersApart() {
  if (slots) return true;
  auto* s = new BufferSlots(kSlots, kSlotSize, kSlotMin);
  if (!s->Reserved()) {
    delete s;
    return false;
  }
  // Set before the hooks go in, as they use it without a null check; once they are in, the slots
  // are never deleted.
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

}  // namespace orvex::conn
