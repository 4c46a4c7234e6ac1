#include "text/quoted.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/hidden_icu.h"
#include "support/scratch_dir.h"

namespace quillmoor::text {
namespace {

TEST(Quoted, EscapesWhatWouldHideOrBreakTheLine) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"./c.bin", R"("./c.bin")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},               // C1 control NEL
      {"\xCC\x81", R"("\u{301}")"},              // combining acute accent alone
      {"e\xCC\x81", R"("e\u{301}")"},            // ... and after a letter
      {"\xC3\xA9", "\"\xC3\xA9\""},              // precomposed é stays
      {"a\xC2\xA0" "b", "\"a\xC2\xA0" "b\""},    // no-break space stays
      {"\xE3\x80\x80", "\"\xE3\x80\x80\""},      // ideographic space stays
      {"网络错误", "\"网络错误\""},
      {"\xE2\x80\x8B", R"("\u{200b}")"},         // zero width space (format)
      {"\xE2\x80\xAE", R"("\u{202e}")"},         // right-to-left override
      {"\xE2\x80\xA8", R"("\u{2028}")"},         // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},         // private use
      {"\xF0\xB0\x80\x80", "\"\xF0\xB0\x80\x80\""},  // CJK extension G, outside the BMP
      {"\xCD\xB8", R"("\u{378}")"},              // unassigned
      {"\xEF\xBF\xBF", R"("\u{ffff}")"},         // noncharacter
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.input), c.expected) << c.input;
}

// Without ICU (hidden from a fresh copy of this test binary) the program's own words are quoted as
// they are; any other character outside ASCII is escaped, which still shows exactly what it is.
TEST(QuotedDeathTest, WithoutIcuOwnWordsStandAsTheyAre) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const quillmoor::testing::ScratchDir scratch("quoted_");
  ::setenv("LD_LIBRARY_PATH", quillmoor::testing::broken_icu_path(scratch.path()).c_str(), 1);
  EXPECT_EXIT(
      {
        const bool own = quoted("网络错误，开始下载文件：…") == "\"网络错误，开始下载文件：…\"";
        const bool other = quoted("caf\u00e9") == R"("caf\u{e9}")";
        std::exit(own && other ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("LD_LIBRARY_PATH");
}

TEST(Quoted, ShowsEachByteOfInvalidUtf8) {
  EXPECT_EQ(quoted("a\xFF" "b"), R"("a\x{ff}b")");
  EXPECT_EQ(quoted("\xE4\xBD"), R"("\x{e4}\x{bd}")");  // truncated sequence
  EXPECT_EQ(quoted("\xC0\x80"), R"("\x{c0}\x{80}")");  // overlong NUL
  EXPECT_EQ(quoted("\xED\xA0\x80"), R"("\x{ed}\x{a0}\x{80}")");  // encoded surrogate
}

// Text from a server in a diagnostic: escaped like any quoted text, and never longer than a few
// hundred bytes however long it is.
TEST(QuotedExcerpt, CutsAtACharacterAndSaysHowMuchIsLeft) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t limit;
    std::string excerpt, quoted;
  };
  const std::string marker = "\xE2\x80\xA6";
  const Case cases[] = {
      {"fits", "abc", 3, "abc", R"("abc")"},
      {"cut", "abcdef", 4, "abcd" + marker + "(2 more bytes)", R"("abcd")" + marker + "(2 more bytes)"},
      {"a character is not split", "ab\xE6\xA8\xA1", 4, "ab" + marker + "(3 more bytes)",
       R"("ab")" + marker + "(3 more bytes)"},
      {"bidi override and C1 control escaped", "\xE2\x80\xAE" "a\xC2\x9B" "b", 99, "\xE2\x80\xAE" "a\xC2\x9B" "b",
       R"("\u{202e}a\u{9b}b")"},
      {"stray continuation bytes are cut where the limit falls", std::string(6, '\x80'), 2,
       std::string(2, '\x80') + marker + "(4 more bytes)", R"("\x{80}\x{80}")" + marker + "(4 more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.input, c.limit), c.excerpt);
    EXPECT_EQ(quoted_excerpt(c.input, c.limit), c.quoted);
  }
  EXPECT_EQ(quoted_excerpt(std::string(50'000'000, 'x')).size(), 2 + excerpt_bytes + marker.size() + 21);
}

}  // namespace
}  // namespace quillmoor::text
