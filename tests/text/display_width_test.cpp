#include "text/display_width.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/hidden_icu.h"
#include "support/scratch_dir.h"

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

// Without ICU (hidden from a fresh copy of this test binary, whose loader reads the path anew) the
// program's own characters are still measured right, and any other character stops the run with
// the library's name instead of taking a wrong width.
TEST(DisplayWidthDeathTest, WithoutIcuOwnWordsAreMeasuredAndOthersStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const quillmoor::testing::ScratchDir scratch("display_width_");
  ::setenv("LD_LIBRARY_PATH", quillmoor::testing::broken_icu_path(scratch.path()).c_str(), 1);
  EXPECT_EXIT(std::exit(display_width("[1/9] \u2588\u2591 \u7f51\u7edc\u9519\u8bef\uff0c") == 19 ? 0 : 1),
              ::testing::ExitedWithCode(0), "");  // [1/9] █░ 网络错误，
  EXPECT_EXIT(display_width("caf\u00e9"), ::testing::ExitedWithCode(101),
              "libicuuc\\.so\\.[0-9]+ cannot be loaded .*needed to measure the terminal width");
  ::unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
}  // namespace quillmoor::text
