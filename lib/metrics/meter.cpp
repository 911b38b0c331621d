/*
 * Turns marked events into per-second rates without a timer. Mark and the rate reads take mu_,
 * then let catchUp run the ticks that have come due before anything is added or read. Each Ewma
 * gathers events in uncounted_ until its next tick folds them into the rate.
 */
#include "lib/metrics/meter.h"

#include <cmath>

namespace orvex::metrics {

namespace {

constexpr double kTickSeconds =
    std::chrono::duration<double>(Meter::kTickInterval).count();

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// For one minute this gives 1 - e^(-5/60), about 0.08, so each tick closes 8% of the gap to the
// newest interval's rate.
double Ewma::AlphaForMinutes(double minutes) {
  return 1 - std::exp(-kTickSeconds / 60.0 / minutes);
}

void Ewma::Tick() {
  double instant = static_cast<double>(uncounted_) / kTickSeconds;
  uncounted_ = 0;
  if (init_) {
    rate_ += alpha_ * (instant - rate_);
  } else {
    // The first interval sets the average instead of pulling it from zero.
    rate_ = instant;
    init_ = true;
  }
}

// Only the first tick can find uncounted events, since Tick resets them; pow stands in for a loop
// over the rest, however long the idle time.
void Ewma::TickIdle(std::int64_t ticks) {
  if (ticks <= 0) return;
  Tick();
  // Each further empty tick multiplies the rate by (1 - alpha).
  if (ticks > 1) rate_ *= std::pow(1 - alpha_, static_cast<double>(ticks - 1));
}

Meter::Meter(const Clock& clock)
    : clock_(&clock),
      start_(clock.Now()),
      lastTick_(start_),
      m1_(Ewma::AlphaForMinutes(1)),
      m5_(Ewma::AlphaForMinutes(5)),
      m15_(Ewma::AlphaForMinutes(15)) {}

void Meter::catchUp(TimePoint now) const {
  if (now < lastTick_) return;
  std::int64_t ticks = (now - lastTick_) / kTickInterval;
  if (ticks == 0) return;
  // The events counted so far belong to the first interval that ended;
  // the ones after it were empty.
  m1_.TickIdle(ticks);
  m5_.TickIdle(ticks);
  m15_.TickIdle(ticks);
  // Moves by whole intervals rather than to now, so the remainder is not lost: after 12 s, two
  // ticks run and 2 s carry over.
  lastTick_ += ticks * kTickInterval;
}

void Meter::Mark(std::int64_t n) {
  std::lock_guard lock(mu_);
  // Catching up must come first, or n would be credited to an interval that has already ended.
  catchUp(clock_->Now());
  count_ += n;
  m1_.Update(n);
  m5_.Update(n);
  m15_.Update(n);
}

std::int64_t Meter::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

MeterSnapshot Meter::snapshotLocked(TimePoint now) const {
  catchUp(now);
  MeterSnapshot s;
  s.count = count_;
  s.rate1 = m1_.Rate();
  s.rate5 = m5_.Rate();
  s.rate15 = m15_.Rate();
  double elapsed = seconds(now - start_);
  s.rateMean = elapsed > 0 ? static_cast<double>(count_) / elapsed : 0;
  return s;
}

MeterSnapshot Meter::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked(clock_->Now());
}

double Meter::Rate1() const { return Snapshot().rate1; }
double Meter::Rate5() const { return Snapshot().rate5; }
double Meter::Rate15() const { return Snapshot().rate15; }
double Meter::RateMean() const { return Snapshot().rateMean; }

}  // namespace orvex::metrics
