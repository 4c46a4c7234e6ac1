#include "progress/gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmoor::progress {
namespace {

constexpr std::int64_t ms = 1'000'000;

// Instants (ns after creation) at which the gate grants, out of `asks`.
template <typename Take>
std::vector<std::int64_t> granted(Gate gate, Take take, const std::vector<std::int64_t>& asks) {
  std::vector<std::int64_t> out;
  for (auto t : asks)
    if (take(gate, t)) out.push_back(t);
  return out;
}

std::vector<std::int64_t> every(std::int64_t step, std::int64_t until) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = 0; t <= until; t += step) out.push_back(t);
  return out;
}

TEST(UpdateGate, BurstOfTenThenOnePerMillisecond) {
  // Asked every 0.1 ms for 5 ms: ten at once, then one at each whole millisecond.
  auto got = granted(Gate{update_burst, 0}, take_update, every(ms / 10, 5 * ms));
  std::vector<std::int64_t> want = {0, ms / 10, 2 * ms / 10, 3 * ms / 10, 4 * ms / 10, 5 * ms / 10,
                                    6 * ms / 10, 7 * ms / 10, 8 * ms / 10, 9 * ms / 10,
                                    ms, 2 * ms, 3 * ms, 4 * ms, 5 * ms};
  EXPECT_EQ(got, want);
}

TEST(UpdateGate, RefillsAfterIdleButNotBeyondTen) {
  Gate gate{0, 0};
  EXPECT_FALSE(take_update(gate, ms / 2));
  EXPECT_TRUE(take_update(gate, 60 * ms));
  EXPECT_EQ(gate.tokens, 10u);
  EXPECT_EQ(gate.mark_ns, 60 * ms);
}

TEST(UpdateGate, KeepsTheUnusedPartOfAMillisecond) {
  Gate gate{0, 0};
  EXPECT_TRUE(take_update(gate, ms + 400'000));
  EXPECT_EQ(gate.mark_ns, ms);
  EXPECT_EQ(gate.tokens, 0u);
  EXPECT_FALSE(take_update(gate, 1'900'000));
  EXPECT_TRUE(take_update(gate, 2 * ms));
}

TEST(UpdateGate, RefusesBeforeCreation) {
  Gate gate{update_burst, 0};
  EXPECT_FALSE(take_update(gate, -1));
  EXPECT_EQ(gate.tokens, update_burst);
}

TEST(FrameGate, BurstOfTwentyThenTwentyPerSecond) {
  // Asked every millisecond for one second: twenty at once, then one each 50 ms.
  auto got = granted(Gate{frame_burst, 0}, take_frame, every(ms, 1000 * ms));
  ASSERT_EQ(got.size(), 20u + 20u);
  EXPECT_EQ(got[19], 19 * ms);
  for (std::size_t i = 20; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<std::int64_t>(i - 19) * 50 * ms);
}

TEST(FrameGate, KeepsTheUnusedPartAndRefusesBeforeTheReference) {
  Gate gate{0, 0};
  EXPECT_FALSE(take_frame(gate, 49 * ms));
  EXPECT_TRUE(take_frame(gate, 130 * ms));  // two intervals passed: one token left
  EXPECT_EQ(gate.mark_ns, 100 * ms);
  EXPECT_EQ(gate.tokens, 1u);
  EXPECT_TRUE(take_frame(gate, 131 * ms));
  EXPECT_FALSE(take_frame(gate, 149 * ms));
  EXPECT_TRUE(take_frame(gate, 150 * ms));
  EXPECT_FALSE(take_frame(gate, 10 * ms));  // earlier than the reference
}

}  // namespace
}  // namespace quillmoor::progress
