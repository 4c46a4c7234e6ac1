#pragma once
// The transfer rate estimate shown on the progress line, smoothed over time.
#include <chrono>
#include <cstdint>

namespace quillmoor::progress {

using Instant = std::chrono::steady_clock::time_point;

// Seconds from `from` to `to` (negative when `to` is earlier).
double seconds_between(Instant from, Instant to);

// Weight of data `seconds` old: 0.1^(seconds / 15), a tenth every 15 seconds.
double age_weight(double seconds);

// Double exponential smoothing of the transfer rate, with a start-up correction.
struct RateEstimator {
  double smoothed = 0;
  double double_smoothed = 0;
  std::uint64_t last_position = 0;
  Instant last_sample;
  Instant start;
};

// An estimator starting at `start` with nothing seen.
RateEstimator make_estimator(Instant start);

// Feeds the position reached at `now`; ignored unless both moved forward.
void sample(RateEstimator& estimator, std::uint64_t position, Instant now);

// Bytes per second as estimated at `now`; 0 before the first sample.
double estimated_rate(const RateEstimator& estimator, Instant now);

}  // namespace quillmoor::progress
