/*
 * Lends buffers from free lists guarded by a mutex, newest first, and allocates only after the
 * lock is released. LeakyBuf does not count what it lends, while CopyPool counts each loan against
 * a cap.
 */
#include "conn/leakybuf.h"

#include <stdexcept>
#include <utility>

namespace orvex::conn {

std::vector<char> LeakyBuf::Get() {
  {
    std::lock_guard lock(mu_);
    if (!freeList_.empty()) {
      std::vector<char> buf = std::move(freeList_.back());
      freeList_.pop_back();
      return buf;
    }
  }
  return std::vector<char>(bufSize_);
}

void LeakyBuf::Put(std::vector<char> buf) {
  if (buf.size() != bufSize_) {
    throw std::invalid_argument("invalid buffer size that's put into leaky buffer");
  }
  std::lock_guard lock(mu_);
  if (freeList_.size() < maxFree_) freeList_.push_back(std::move(buf));
}

std::size_t LeakyBuf::Free() const {
  std::lock_guard lock(mu_);
  return freeList_.size();
}

std::unique_ptr<char[]> CopyPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (out_ >= maxOut_) return nullptr;
    ++out_;
    if (!freeList_.empty()) {
      std::unique_ptr<char[]> buf = std::move(freeList_.back());
      freeList_.pop_back();
      return buf;
    }
  }
  return std::make_unique_for_overwrite<char[]>(bufSize_);
}

void CopyPool::Give(std::unique_ptr<char[]> buf) {
  // Returns before the count changes, so the null from a refused Take can be handed back.
  if (!buf) return;
  std::lock_guard lock(mu_);
  // The loan ends even if the buffer is then freed because keep_ idle ones are already held.
  --out_;
  if (freeList_.size() < keep_) freeList_.push_back(std::move(buf));
}

std::size_t CopyPool::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::size_t CopyPool::Free() const {
  std::lock_guard lock(mu_);
  return freeList_.size();
}

}  // namespace orvex::conn
