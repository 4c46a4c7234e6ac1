/*
 * Runs display_width() over a table of short texts and compares the columns it counts, naming the
 * row that fails.
 */
#include "text/display_width.h"

#include <gtest/gtest.h>

namespace quillmoor::text {
namespace {

TEST(DisplayWidth, CountsColumnsByEastAsianWidth) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t width;
  };
  // The nul row passes its length, 4, because a view made from the bare literal would end at the
  // zero byte. Its a and b count one each, the two control characters nothing.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "[3/10] 50%", 10},
      {"cjk", "\u4e0b\u8f7d", 4},                  // 下载
      {"fullwidth", "\uff21", 2},                  // Ａ
      {"bar cells are ambiguous, one each", "\u2588\u2591", 2},
      {"combining mark", "e\u0301", 1},
      {"zero width space", "a\u200bb", 2},
      {"control characters", "a\tb\r\n", 2},
      {"delete and nul", std::string_view("a\x7f\0b", 4), 2},
      {"colour codes", "\x1b[36mab\x1b[0m", 2},
      {"cursor movement", "\x1b[1A\r\x1b[2K", 0},
      {"malformed utf-8", "a\xff", 2},
      {"emoji", "\U0001F600", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.name;
}

}  // namespace
}  // namespace quillmoor::text
