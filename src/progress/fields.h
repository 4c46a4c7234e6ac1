#pragma once
// The texts of the progress line's fields: percent, bar cells, byte amounts, rate and remaining time.
#include <chrono>
#include <cstdint>
#include <string>

namespace quillmoor::progress {

// Completed share in single precision: 1 for an empty length, may exceed 1 past the length.
float completed_fraction(std::uint64_t position, std::uint64_t length);

// Whole percent shown for a share: 100 above 1, else nearest with halves to even.
unsigned percent_shown(float fraction);

// How a bar of `width` cells splits into full cells, the head cell and the rest.
struct BarCells {
  unsigned full = 0;
  unsigned head = 0;
  unsigned rest = 0;
};
BarCells bar_cells(float fraction, unsigned width);

// "0 B", "1023 B", "1.12 KiB", ... up to "YiB", two decimals with halves to even.
std::string byte_amount(std::uint64_t count);

// A rate as "<byte amount>/s", cut to a whole count (0 for negative or NaN).
std::string rate_text(double bytes_per_second);

// Seconds as a duration, truncated to the nanosecond and saturated (0 for negative or NaN).
std::chrono::nanoseconds seconds_to_duration(double seconds);

// Remaining time in short form: "0s", "89s", "2m", "3h", "2w", "5y".
std::string short_duration(std::chrono::nanoseconds duration);

}  // namespace quillmoor::progress
