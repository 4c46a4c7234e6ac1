/*
 * Checks the exact bytes compose_frame gives for redrawing a line, and the row count it reports. A
 * frame clears the previous rows, then writes the text, filling a short row with spaces to the
 * terminal's width.
 */
#include "progress/frame.h"

#include <gtest/gtest.h>

namespace quillmoor::progress {
namespace {

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

TEST(ComposeFrame, ClearsThePreviousRowsThenWritesAndPads) {
  // These are 124 bytes, so counting bytes instead of columns would lose the 12 spaces of filler
  // at width 120.
  const std::string line108 = repeat("x", 100) + repeat("\u2588", 8);  // 108 columns, multi-byte cells
  const std::string clear1 = "\r\x1b[2K";
  // The cursor starts on the last old row: up one, wipe, down one, wipe, then up again so new text
  // begins on the first.
  const std::string clear2 = "\x1b[1A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1A";
  const std::string clear3 = "\x1b[2A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[2A";
  struct Case {
    const char* name;
    unsigned previous_rows;
    std::optional<std::string> text;
    TerminalSize size;
    std::string bytes;
    unsigned rows;
  };
  // At 80 columns the 108 cells need two rows: a 2-row terminal takes them, a 1-row one gets only
  // the clearing and reports 0.
  const Case cases[] = {
      {"first frame", 0, line108, {24, 120}, line108 + repeat(" ", 12), 1},
      {"redraw one row", 1, line108, {24, 120}, clear1 + line108 + repeat(" ", 12), 1},
      {"wraps, no filler", 1, line108, {24, 80}, clear1 + line108, 2},
      {"after two rows", 2, line108, {24, 80}, clear2 + line108, 2},
      {"after three rows", 3, "ab", {24, 4}, clear3 + "ab  ", 1},
      {"exactly as wide", 1, "abcd", {24, 4}, clear1 + "abcd", 1},
      {"empty text", 0, "", {24, 3}, "   ", 1},
      {"clearing one row", 1, std::nullopt, {24, 80}, clear1, 0},
      {"clearing two rows", 2, std::nullopt, {24, 80}, clear2, 0},
      {"clearing nothing", 0, std::nullopt, {24, 80}, "", 0},
      {"too few rows", 1, line108, {1, 80}, clear1, 0},
      {"too few rows, first", 0, line108, {1, 80}, "", 0},
      {"exactly as tall", 0, line108, {2, 80}, line108, 2},
      {"colour codes take no columns", 0, "\x1b[36mab\x1b[0m", {24, 4}, "\x1b[36mab\x1b[0m  ", 1},
  };
  for (const auto& c : cases) {
    Frame frame = compose_frame(c.previous_rows, c.text, c.size);
    EXPECT_EQ(frame.bytes, c.bytes) << c.name;
    EXPECT_EQ(frame.rows, c.rows) << c.name;
  }
}

}  // namespace
}  // namespace quillmoor::progress
