#pragma once

// The most recent items, newest first, behind a lock: the request lists
// add from the loop while views read from elsewhere.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvex::util {

template <typename T>
class Ring {
 public:
  // Keeps at most capacity - 1 items (see Add).
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  // Puts item at the front; when the ring then holds at least capacity
  // items, removes the oldest and returns it.
  std::optional<T> Add(T item) {
    std::lock_guard lock(mu_);
    items_.push_front(std::move(item));
    if (items_.size() < capacity_) return std::nullopt;
    std::optional<T> oldest(std::move(items_.back()));
    items_.pop_back();
    return oldest;
  }

  // The items, newest first.
  std::vector<T> Slice() const {
    std::lock_guard lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
};

}  // namespace orvex::util
