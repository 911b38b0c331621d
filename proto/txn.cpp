/*
 * Stamps an exchange's start on two clocks, then measures its duration on the steady one.
 */
#include "proto/txn.h"

namespace orvex::proto {

void HttpTxn::StartClock() {
  Start = std::chrono::system_clock::now();
  startSteady_ = std::chrono::steady_clock::now();
}

void HttpTxn::StopClock() {
  // Needs StartClock first: an unset startSteady_ is the clock's epoch.
  Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startSteady_);
}

}  // namespace orvex::proto
