#include "progress/rate.h"

#include <gtest/gtest.h>

namespace quillmoor::progress {
namespace {

using namespace std::chrono_literals;

const Instant start{};

TEST(RateEstimator, ZeroBeforeTheFirstSample) {
  RateEstimator e = make_estimator(start);
  EXPECT_EQ(estimated_rate(e, start), 0.0);
  EXPECT_EQ(estimated_rate(e, start + 10s), 0.0);
  sample(e, 0, start + 1s);  // no progress: nothing sampled
  EXPECT_EQ(estimated_rate(e, start + 2s), 0.0);
}

TEST(RateEstimator, SteadyRateIsEstimatedExactlyFromTheStart) {
  // The start-up correction removes the bias of averages that begin at 0.
  RateEstimator e = make_estimator(start);
  for (int s = 1; s <= 4; ++s) {
    sample(e, static_cast<std::uint64_t>(s) * 1310720, start + s * 1s);
    EXPECT_NEAR(estimated_rate(e, start + s * 1s), 1310720.0, 1e-3) << s;
  }
}

TEST(RateEstimator, IgnoresSamplesThatDoNotMoveForward) {
  RateEstimator e = make_estimator(start);
  sample(e, 1000, start + 1s);
  RateEstimator before = e;
  sample(e, 1000, start + 2s);  // same position
  sample(e, 2000, start + 1s);  // same instant
  sample(e, 500, start + 3s);   // position going back
  EXPECT_EQ(e.smoothed, before.smoothed);
  EXPECT_EQ(e.double_smoothed, before.double_smoothed);
  EXPECT_EQ(e.last_position, 1000u);
  EXPECT_EQ(e.last_sample, start + 1s);
}

TEST(RateEstimator, OldDataFadesToATenthEveryFifteenSeconds) {
  EXPECT_DOUBLE_EQ(age_weight(0), 1.0);
  EXPECT_DOUBLE_EQ(age_weight(15), 0.1);
  EXPECT_DOUBLE_EQ(age_weight(30), 0.01);

  // A burst at the start (bytes already on disk) dominates at first and fades as the transfer goes on.
  RateEstimator e = make_estimator(start);
  sample(e, 1'000'000'000, start + 1ms);
  double burst = estimated_rate(e, start + 1ms);
  EXPECT_GT(burst, 1e11);
  std::uint64_t position = 1'000'000'000;
  for (int s = 1; s <= 60; ++s) {
    position += 1000;
    sample(e, position, start + 1ms + s * 1s);
  }
  EXPECT_LT(estimated_rate(e, start + 1ms + 60s), burst / 1000);
}

TEST(RateEstimator, SecondsKeepTheirNanoseconds) {
  EXPECT_EQ(seconds_between(start, start + 1500ms), 1.5);
  EXPECT_EQ(seconds_between(start, start + 1s + 1ns), 1.000000001);
  EXPECT_EQ(seconds_between(start + 2s, start), -2.0);
}

}  // namespace
}  // namespace quillmoor::progress
