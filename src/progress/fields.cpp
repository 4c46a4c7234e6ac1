/*
 * Turns raw counts, rates and durations into the short texts and cell counts that a progress line
 * displays. The functions keep no state between calls. A position and a length first become a
 * single-precision share, which then feeds both the percent and the split of the bar, while a rate
 * is cut to a whole count and reuses the byte-amount text. Zero lengths, NaN and out-of-range
 * values get a displayable result here, so callers can pass them on unscreened.
 */
#include "progress/fields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace quillmoor::progress {

float completed_fraction(std::uint64_t position, std::uint64_t length) {
  // An empty length counts as complete even at position 0, and the test keeps the division below
  // from meeting a zero.
  if (length == 0) return 1.0f;
  if (position == 0) return 0.0f;
  return static_cast<float>(position) / static_cast<float>(length);
}

unsigned percent_shown(float fraction) {
  if (fraction > 1.0f) return 100;
  // nearbyint under the default rounding mode: an exact half goes to the even neighbour.
  float percent = std::nearbyint(fraction * 100.0f);
  return percent > 0.0f ? static_cast<unsigned>(percent) : 0;
}

// The three parts add up to width: at width 20 a share of 0.52 fills 10.4 cells, giving 10 full, 1
// head and 9 rest.
BarCells bar_cells(float fraction, unsigned width) {
  float clamped = std::min(fraction, 1.0f);
  float fill = static_cast<float>(width) * clamped;
  BarCells cells;
  cells.full = fill > 0.0f ? std::min(width, static_cast<unsigned>(std::floor(fill))) : 0;
  cells.head = (fill > 0.0f && cells.full < width) ? 1 : 0;
  cells.rest = width - cells.full - cells.head;
  return cells;
}

std::string byte_amount(std::uint64_t count) {
  static constexpr std::array<const char*, 8> prefixes = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
  if (count < 1024) return std::to_string(count) + " B";
  double x = static_cast<double>(count);
  std::size_t divisions = 0;
  while (x >= 1024.0 && divisions < prefixes.size()) {
    x /= 1024.0;
    ++divisions;
  }
  // to_chars rounds the exact binary value, ties to even: 1152 / 1024 = 1.125 gives "1.12".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 2);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  text += ' ';
  // Counts under 1024 have already returned, so the loop divided at least once and this index
  // cannot wrap below zero.
  text += prefixes[divisions - 1];
  text += 'B';
  return text;
}

std::string rate_text(double bytes_per_second) {
  std::uint64_t whole = 0;
  if (std::isnan(bytes_per_second) || bytes_per_second <= 0.0) {
    whole = 0;
  } else if (bytes_per_second >= 18446744073709551616.0) {  // 2^64
    // Converting a double beyond the integer's range is undefined, so huge rates and infinity
    // saturate here instead of reaching the cast.
    whole = std::numeric_limits<std::uint64_t>::max();
  } else {
    whole = static_cast<std::uint64_t>(bytes_per_second);
  }
  return byte_amount(whole) + "/s";
}

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  using std::chrono::nanoseconds;
  if (std::isnan(seconds) || seconds <= 0.0) return nanoseconds(0);
  constexpr double max_seconds = 9223372036.0;  // int64 nanoseconds run out a little above this
  if (seconds >= max_seconds) return nanoseconds::max();
  double whole = std::trunc(seconds);
  auto nanos = static_cast<std::int64_t>((seconds - whole) * 1e9);
  nanos = std::min<std::int64_t>(nanos, 999'999'999);
  return nanoseconds(static_cast<std::int64_t>(whole) * 1'000'000'000 + nanos);
}

std::string short_duration(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t ns;
    char letter;
  };
  constexpr std::int64_t second = 1'000'000'000;
  constexpr std::int64_t minute = 60 * second;
  constexpr std::int64_t hour = 60 * minute;
  constexpr std::int64_t day = 24 * hour;
  constexpr std::array<Unit, 6> units = {{
      {365 * day, 'y'}, {7 * day, 'w'}, {day, 'd'}, {hour, 'h'}, {minute, 'm'}, {second, 's'}}};

  std::int64_t d = std::max<std::int64_t>(duration.count(), 0);
  std::size_t chosen = units.size() - 1;
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    // d + half the next smaller unit >= 1.5 units, rearranged so it cannot overflow.
    std::int64_t threshold = units[i].ns + units[i].ns / 2 - units[i + 1].ns / 2;
    if (d >= threshold) {
      chosen = i;
      break;
    }
  }
  const Unit& unit = units[chosen];
  std::int64_t number = d / unit.ns;
  if (2 * (d % unit.ns) >= unit.ns) ++number;  // halves away from zero
  // The threshold lies just under 1.5 units, so rounding alone could give 1: 89.5 s selects
  // minutes, rounds to 1 and is raised to "2m", directly after "89s".
  if (unit.letter != 's') number = std::max<std::int64_t>(number, 2);
  return std::to_string(number) + unit.letter;
}

}  // namespace quillmoor::progress
