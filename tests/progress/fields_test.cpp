/*
 * Checks the helpers that turn counts, rates, durations and fractions into the text and bar cells
 * of a progress line. The tests call free functions on plain values and share no state, so their
 * order does not matter. Their rows sit mostly at unit changes, rounding halves and out-of-range
 * input, and the tables stream the input into the failure message to identify the row.
 */
#include "progress/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quillmoor::progress {
namespace {

using namespace std::chrono_literals;

TEST(ByteAmount, BinaryPrefixesWithTwoDecimalsHalvesToEven) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  // The unit follows the unrounded count, so 1048575, which is 1023.999 KiB, prints as 1024.00 KiB
  // and not 1.00 MiB. The largest 64-bit count rounds up to 16.00 EiB in the same way.
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1152, "1.12 KiB"},  // 1.125 exactly: the even neighbour
      {1408, "1.38 KiB"},  // 1.375 exactly: the even neighbour
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},  // just under 1 MiB stays in KiB
      {10485760, "10.00 MiB"},
      {1310720, "1.25 MiB"},
      {std::uint64_t{1} << 30, "1.00 GiB"},
      {std::uint64_t{1} << 40, "1.00 TiB"},
      {std::uint64_t{3} << 49, "1.50 PiB"},
      {std::uint64_t{1} << 60, "1.00 EiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.00 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_amount(c.count), c.text) << c.count;
}

TEST(RateText, CutsToWholeBytesPerSecond) {
  struct Case {
    double rate;
    const char* text;
  };
  // Negative and NaN rates read as 0 and huge ones stop at the largest 64-bit count, because
  // converting such doubles straight to an integer is undefined in C++.
  const Case cases[] = {
      {0.0, "0 B/s"},
      {-5.0, "0 B/s"},
      {std::nan(""), "0 B/s"},
      {1023.9, "1023 B/s"},
      {1310720.7, "1.25 MiB/s"},
      {1e30, "16.00 EiB/s"},
      {std::numeric_limits<double>::infinity(), "16.00 EiB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_text(c.rate), c.text) << c.rate;
}

TEST(ShortDuration, PicksTheUnitAndRounds) {
  constexpr auto day = 24h;
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  // A larger unit takes over slightly before one and a half of it: 89 min 30 s is 1.49 h yet
  // prints 2h, and 10 days are 1.43 weeks yet print 2w. Dividing and rounding alone would give 1.
  const Case cases[] = {
      {0s, "0s"},
      {400ms, "0s"},
      {500ms, "1s"},  // halves away from zero
      {4s, "4s"},
      {89s, "89s"},
      {89500ms, "2m"},
      {90s, "2m"},
      {150s, "3m"},
      {89min + 29s, "89m"},
      {89min + 30s, "2h"},
      {3h, "3h"},
      {35h, "35h"},
      {35h + 30min, "2d"},
      {3 * day, "3d"},
      {10 * day, "2w"},
      {400 * day, "57w"},
      {730 * day, "2y"},
      {std::chrono::nanoseconds::max(), "292y"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_duration(c.duration), c.text) << c.duration.count();
}

TEST(SecondsToDuration, TruncatesToNanosecondsAndSaturates) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(seconds_to_duration(4.0), 4s);
  EXPECT_EQ(seconds_to_duration(1.5), 1500ms);
  EXPECT_EQ(seconds_to_duration(0.0), 0s);
  EXPECT_EQ(seconds_to_duration(-1.0), 0s);
  EXPECT_EQ(seconds_to_duration(std::nan("")), 0s);
  EXPECT_EQ(seconds_to_duration(1e300), nanoseconds::max());
  EXPECT_EQ(seconds_to_duration(std::numeric_limits<double>::infinity()), nanoseconds::max());
}

TEST(Percent, SinglePrecisionShareRoundedHalfToEven) {
  struct Case {
    std::uint64_t position, length;
    unsigned percent;
  };
  const Case cases[] = {
      {0, 10, 0},
      {5, 0, 100},  // an empty length counts as complete
      {0, 0, 100},
      {1, 2, 50},
      {1, 8, 12},    // 12.5
      {3, 8, 38},    // 37.5
      {1, 1'000'000'000, 0},
      {199, 200, 100},  // 99.5
      {11, 10, 100},    // past the length
      {5242880, 10485760, 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(percent_shown(completed_fraction(c.position, c.length)), c.percent) << c.position << "/" << c.length;
}

TEST(BarCells, FullCellsHeadCellAndRest) {
  struct Case {
    float fraction;
    unsigned full, head, rest;
  };
  // In each row full, head and rest add up to the 60 cells asked for. At 0.5 the head takes one of
  // the 30 cells left over, leaving 29.
  const Case cases[] = {
      {0.0f, 0, 0, 60},
      {1e-9f, 0, 1, 59},  // begun: the head cell shows
      {0.5f, 30, 1, 29},
      {0.999999f, 59, 1, 0},
      {1.0f, 60, 0, 0},
      {1.5f, 60, 0, 0},
  };
  for (const auto& c : cases) {
    BarCells cells = bar_cells(c.fraction, 60);
    EXPECT_EQ(cells.full, c.full) << c.fraction;
    EXPECT_EQ(cells.head, c.head) << c.fraction;
    EXPECT_EQ(cells.rest, c.rest) << c.fraction;
  }
}

}  // namespace
}  // namespace quillmoor::progress
