#pragma once
// The token buckets that limit how often the line is updated and redrawn.
#include <cstdint>

namespace quillmoor::progress {

// A token bucket over nanoseconds: `burst` grants at once, then one per `interval_ns`.
struct Gate {
  std::uint64_t tokens;
  std::int64_t mark_ns;  // reference point, in nanoseconds after the line's creation
};

// Update gate: one per millisecond, bursts of 10. `elapsed_ns` is now minus creation.
constexpr std::uint64_t update_interval_ns = 1'000'000;
constexpr std::uint64_t update_burst = 10;
bool take_update(Gate& gate, std::int64_t elapsed_ns);

// Frame gate: one per 50 ms, bursts of 20. A mark later than now refuses.
constexpr std::uint64_t frame_interval_ns = 50'000'000;
constexpr std::uint64_t frame_burst = 20;
bool take_frame(Gate& gate, std::int64_t elapsed_ns);

}  // namespace quillmoor::progress
