/*
 * Drives a whole progress line against a captured terminal and a hand-moved clock, and compares
 * the bytes of each frame. A test builds a line from the bench, sets the prefix, which draws the
 * first frame, then moves the clock and reports bytes. Building the line and setting its style
 * draw nothing, so the expected frame counts start from the prefix. The line remembers how many
 * rows its last frame took, and the next frame clears that many. Changing the terminal size
 * between calls therefore shows its effect on clearing one frame later.
 */
#include "progress/progress_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace quillmoor::progress {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view program_template =
    "{prefix} {percent}% {bar:60.cyan/blue} {bytes}/{total_bytes} {bytes_per_sec} eta {eta}";
const std::string full = "\u2588";
const std::string empty = "\u2591";
const std::string clear_row = "\r\x1b[2K";
const std::string clear_two_rows = "\x1b[1A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1A";

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// A capturing terminal and a clock the test moves by hand.
struct Bench {
  // Holds one entry for each write call, even one with no bytes, so an empty vector proves that
  // nothing was written at all.
  std::vector<std::string> frames;
  boost::system::result<TerminalSize, Error> size = TerminalSize{24, 120};
  bool is_terminal = true;
  std::chrono::steady_clock::time_point now{};

  Terminal terminal() {
    Terminal t;
    // The callbacks keep a pointer to this bench, so it must stay in place and outlive its lines.
    // Tests declare the bench first, which destroys the line before it.
    t.write = [this](std::string_view bytes) { frames.emplace_back(bytes); };
    // The size is read from the bench at each call, so a test can resize the terminal between
    // frames.
    t.size = [this] { return size; };
    t.is_terminal = is_terminal;
    return t;
  }
  std::unique_ptr<ProgressLine> line(std::uint64_t length, bool colour = false) {
    auto line = std::make_unique<ProgressLine>(length, terminal(), [this] { return now; }, colour);
    line->set_style(program_template);
    return line;
  }
};

TEST(ProgressLine, HalfWrittenTenMebibyteFile) {
  Bench bench;
  auto line = bench.line(10485760);
  line->set_prefix("[3/10]");
  // Four steps of 1310720 bytes reach 5242880, half of the length, after 4 s.
  for (int s = 1; s <= 4; ++s) {
    bench.now += 1s;
    line->inc(1310720);
  }
  const std::string text =
      "[3/10] 50% " + repeat(full, 30) + repeat(empty, 30) + " 5.00 MiB/10.00 MiB 1.25 MiB/s eta 4s";
  ASSERT_EQ(bench.frames.size(), 5u);
  EXPECT_EQ(bench.frames[4], clear_row + text + repeat(" ", 12));

  // Narrower terminal: the line wraps over two rows and the next frame clears both.
  bench.size = TerminalSize{24, 80};
  // Two updates are needed here: the first still clears one row but draws over two, and only the
  // second has two rows to clear.
  bench.now += 1s;
  line->inc(0);
  bench.now += 1s;
  line->inc(0);
  ASSERT_EQ(bench.frames.size(), 7u);
  EXPECT_EQ(bench.frames[6].substr(0, clear_two_rows.size()), clear_two_rows);
  EXPECT_EQ(bench.frames[6].back(), 's');  // no filler after a wrapped line

  // Finishing after 8 s in all: 100 %, the length twice and the average rate.
  bench.size = TerminalSize{24, 120};
  // The clock has now moved 4 + 1 + 1 + 2 = 8 s, so 10 MiB average 1.25 MiB/s. The template has no
  // message field, so "done" does not appear in the line.
  bench.now += 2s;
  line->finish_with_message("done");
  const std::string final_text =
      "[3/10] 100% " + repeat(full, 60) + " 10.00 MiB/10.00 MiB 1.25 MiB/s eta 0s";
  ASSERT_EQ(bench.frames.size(), 8u);
  // The last frame still clears two rows, left from the 80-column terminal. Its text is 110
  // columns wide, so 10 spaces fill the 120.
  EXPECT_EQ(bench.frames[7], clear_two_rows + final_text + repeat(" ", 10));
  EXPECT_EQ(line->position(), 10485760u);

  line.reset();  // a finished line stays on screen
  EXPECT_EQ(bench.frames.size(), 8u);
}

TEST(ProgressLine, NewFileFirstTwoFramesAlike) {
  Bench bench;
  auto line = bench.line(10485760, true);
  line->set_prefix("[1/2]");
  line->inc(0);
  const std::string text = "[1/2] 0% \x1b[36m\x1b[34m" + repeat(empty, 60) + "\x1b[0m\x1b[0m 0 B/10.00 MiB 0 B/s eta 0s";
  ASSERT_EQ(bench.frames.size(), 2u);
  const std::string filler = repeat(" ", 120 - 96);
  EXPECT_EQ(bench.frames[0], text + filler);
  EXPECT_EQ(bench.frames[1], clear_row + text + filler);
}

TEST(ProgressLine, EdgeCaseFrames) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint64_t advance;
    std::string text;
  };
  // Byte counts are not capped at the length: 1500 of 1000 shows 1.46 KiB while percent and bar
  // stop at full. One byte per second leaves about 1e9 s, or 32 years, for the large file.
  const Case cases[] = {
      {"empty file", 0, 0, "[1/1] 100% " + repeat(full, 60) + " 0 B/0 B 0 B/s eta 0s"},
      {"one byte of a large file", 1'000'000'000, 1,
       "[1/1] 0% " + empty + repeat(empty, 59) + " 1 B/953.67 MiB 1 B/s eta 32y"},
      {"past the length", 1000, 1500, "[1/1] 100% " + repeat(full, 60) + " 1.46 KiB/1000 B 1.46 KiB/s eta 0s"},
  };
  for (const auto& c : cases) {
    Bench bench;
    // Wide enough to keep each line on one row, so the second frame starts with the one-row
    // clearing that the check below skips.
    bench.size = TerminalSize{24, 200};
    auto line = bench.line(c.length);
    line->set_prefix("[1/1]");
    bench.now += 1s;
    line->inc(c.advance);
    ASSERT_EQ(bench.frames.size(), 2u) << c.name;
    EXPECT_EQ(bench.frames[1].substr(clear_row.size(), c.text.size()), c.text) << c.name;
  }
}

TEST(ProgressLine, OneByteOfALargeFileShowsACyanHeadCell) {
  Bench bench;
  auto line = bench.line(1'000'000'000, true);
  line->set_prefix("p");
  line->inc(1);
  ASSERT_EQ(bench.frames.size(), 2u);
  EXPECT_NE(bench.frames[1].find("\x1b[36m" + empty + "\x1b[34m" + repeat(empty, 59) + "\x1b[0m\x1b[0m"),
            std::string::npos);
}

TEST(ProgressLine, ContinuedFileCountsBytesOnDiskAsEarlyProgress) {
  Bench bench;
  auto line = bench.line(1'000'000);
  line->set_prefix("p");
  bench.now += 10ms;
  line->inc(750'000);  // already on disk
  ASSERT_EQ(bench.frames.size(), 2u);
  EXPECT_NE(bench.frames[0].find("p 0% "), std::string::npos);
  // 750 kB in 10 ms: the rate shown is far above any network rate, the remaining time near 0.
  EXPECT_NE(bench.frames[1].find("p 75% "), std::string::npos);
  // 750000 bytes in 0.01 s are 75000000 B/s, or 71.53 MiB/s. The other 250000 bytes would take
  // about 3 ms, which rounds to 0s.
  EXPECT_NE(bench.frames[1].find(" 71.53 MiB/s eta 0s"), std::string::npos) << bench.frames[1];
}

TEST(ProgressLine, DroppingWhileInProgressClearsTheRows) {
  Bench bench;
  bench.size = TerminalSize{24, 80};
  auto line = bench.line(1000);
  line->set_prefix("a prefix long enough to wrap the line over two rows of the terminal");
  bench.now += 1s;
  line->inc(10);
  line.reset();
  ASSERT_EQ(bench.frames.size(), 3u);
  // Destroying an unfinished line writes the clearing part alone, and it must cover both rows of
  // the wrapped text.
  EXPECT_EQ(bench.frames[2], clear_two_rows);
}

TEST(ProgressLine, NothingIsWrittenWhenStandardErrorIsNotATerminal) {
  Bench bench;
  bench.is_terminal = false;
  auto line = bench.line(1000);
  line->set_prefix("p");
  line->inc(10);
  bench.now += 1s;
  line->inc(10);
  EXPECT_EQ(line->position(), 20u);
  line->finish_with_message("done");
  EXPECT_EQ(line->position(), 1000u);
  // The second line is dropped unfinished and the first after finishing, so both ways of ending
  // are shown to stay silent.
  auto dropped = bench.line(1000);
  dropped->set_prefix("q");
  dropped.reset();
  line.reset();
  EXPECT_TRUE(bench.frames.empty());
}

TEST(ProgressLine, TooFewRowsWritesOnlyTheClearingPart) {
  Bench bench;
  bench.size = TerminalSize{1, 80};
  auto line = bench.line(1000);
  line->set_prefix("p");  // 108 wide: needs two rows, the terminal has one
  bench.now += 1s;
  line->inc(10);
  EXPECT_TRUE(bench.frames.empty());  // no rows recorded, so nothing to clear either
  bench.size = TerminalSize{24, 200};
  bench.now += 1s;
  line->inc(10);
  ASSERT_EQ(bench.frames.size(), 1u);
  // The text starts without a clearing sequence because the skipped frames left no rows behind; 20
  // of 1000 bytes are 2%.
  EXPECT_EQ(bench.frames[0].substr(0, 4), "p 2%");
}

TEST(ProgressLine, UnknownTerminalSizeFallsBackToEightyColumns) {
  struct Case {
    const char* name;
    boost::system::result<TerminalSize, Error> size;
  };
  const Case cases[] = {
      {"query failed", Error(ENOTTY, boost::system::system_category())},
      {"no columns", TerminalSize{24, 0}},
      {"no rows", TerminalSize{0, 120}},
  };
  // The line is 94 columns wide, so at 120 it would take one row. Clearing two rows in the "no
  // rows" case shows that a zero in either dimension discards the whole reported size.
  for (const Case& c : cases) {
    Bench bench;
    bench.size = c.size;
    auto line = bench.line(1000);
    line->set_prefix("[3/10]");  // "[3/10] 0% " + 60 cells + ... is wider than 80
    line->inc(0);
    ASSERT_EQ(bench.frames.size(), 2u) << c.name;
    EXPECT_EQ(bench.frames[1].substr(0, clear_two_rows.size()), clear_two_rows) << c.name;
  }
}

TEST(ProgressLine, FrequentSmallPiecesAreLimitedToTwentyFramesPerSecond) {
  Bench bench;
  auto line = bench.line(1'000'000'000);
  line->set_prefix("p");
  // A piece every 100 us for two seconds.
  for (int i = 1; i <= 20000; ++i) {
    // 20000 steps of 100 us make 2 s. The prefix already used one frame of the burst, leaving 19,
    // and 2 s hold 40 intervals of 50 ms. Bytes are counted on each call, drawn or not.
    bench.now += 100us;
    line->inc(1000);
  }
  // The first frame, the rest of the burst of 20, then one each 50 ms.
  EXPECT_EQ(bench.frames.size(), 1u + 19u + 40u);
  EXPECT_EQ(line->position(), 20'000'000u);
}

TEST(ProgressLine, ClockBeforeCreationIsIgnored) {
  Bench bench;
  bench.now += 1h;
  auto line = bench.line(1000);
  line->set_prefix("p");
  bench.now -= 1s;
  line->inc(10);  // counted, not drawn
  EXPECT_EQ(bench.frames.size(), 1u);
  EXPECT_EQ(line->position(), 10u);
}

}  // namespace
}  // namespace quillmoor::progress
