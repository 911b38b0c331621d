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

}  // namespace orvex::conn
