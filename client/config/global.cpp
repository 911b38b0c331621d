/*
 * Holds two process-wide values: a configuration set once and read without a lock, and a server
 * version that may be replaced and is guarded by a mutex.
 */
#include "client/config/global.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace orvex::client::config {

namespace {

std::atomic<const Configuration*> global{nullptr};
std::mutex versionMu;
std::string serverVersion;

}  // namespace

void SetGlobal(Configuration config) {
  // Kept for the life of the process: readers hold the pointer without a lock.
  auto owned = std::make_unique<const Configuration>(std::move(config));
  const Configuration* expected = nullptr;
  // Release order here pairs with the acquire load in Global, so a reader that sees the pointer
  // sees the finished object.
  if (!global.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) {
    throw std::logic_error("the process configuration is already set");
  }
  // Only after a successful exchange; on the throw, owned still frees the rejected copy.
  owned.release();
}

const Configuration* Global() { return global.load(std::memory_order_acquire); }

void SetServerVersion(std::string version) {
  std::lock_guard lock(versionMu);
  serverVersion = std::move(version);
}

std::string ServerVersion() {
  std::lock_guard lock(versionMu);
  return serverVersion;
}

}  // namespace orvex::client::config
