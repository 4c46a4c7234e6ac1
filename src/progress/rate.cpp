#include "progress/rate.h"

#include <cmath>

namespace quillmoor::progress {

double seconds_between(Instant from, Instant to) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // Whole seconds plus the nanoseconds, so long durations keep their sub-second part exactly.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

double age_weight(double seconds) { return std::pow(0.1, seconds / 15.0); }

RateEstimator make_estimator(Instant start) {
  RateEstimator estimator;
  estimator.last_sample = start;
  estimator.start = start;
  return estimator;
}

void sample(RateEstimator& e, std::uint64_t position, Instant now) {
  if (position <= e.last_position || now <= e.last_sample) return;
  double dt = seconds_between(e.last_sample, now);
  double rate = static_cast<double>(position - e.last_position) / dt;
  double w = age_weight(dt);
  e.smoothed = e.smoothed * w + rate * (1 - w);
  // Both averages start from 0; dividing by T undoes that bias early on.
  double t = 1 - age_weight(seconds_between(e.start, now));
  e.double_smoothed = e.double_smoothed * w + (e.smoothed / t) * (1 - w);
  e.last_position = position;
  e.last_sample = now;
}

double estimated_rate(const RateEstimator& e, Instant now) {
  if (e.last_sample == e.start) return 0;  // nothing sampled yet (and T would be 0)
  double w = age_weight(seconds_between(e.last_sample, now));
  double t = 1 - age_weight(seconds_between(e.start, now));
  double single = e.smoothed * w / t;
  return (e.double_smoothed * w + single * (1 - w)) / t;
}

}  // namespace quillmoor::progress
