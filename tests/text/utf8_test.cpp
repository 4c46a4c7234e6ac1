#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace quillmoor::text {
namespace {

using quillmoor::testing::hex;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each maximal subpart of an ill-formed sequence is one U+FFFD; the byte that ends it starts afresh.
TEST(Utf8, ValidatesAndRepairsByMaximalSubparts) {
  struct Case {
    const char* name;
    std::string input;
    bool well_formed;
    std::string repaired;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "/a/b?c", true, "/a/b?c"},
      {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"highest scalar value", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80" "b", false, "a" + R + "b"},
      {"two continuation bytes", "\x80\xBF", false, R + R},
      {"byte that never leads", "\xFF", false, R},
      {"overlong lead C0", "\xC0\xAF", false, R + R},
      {"overlong three-byte form", "\xE0\x80\x80", false, R + R + R},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
      {"surrogate", "\xED\xA0\x80", false, R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"lead F5", "\xF5\x80", false, R + R},
      {"three-byte form cut short", "\xE4\xB8", false, R},
      {"four-byte form cut short", "a\xF0\x9F\x98", false, "a" + R},
      {"cut short by ASCII", "\xE4\xB8" "a", false, R + "a"},
      {"cut short by a new lead", "\xE4\xC3\xA9", false, R + "\xC3\xA9"},
      // The example of the Unicode Standard's chapter 3 on U+FFFD substitution.
      {"mixed", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", false,
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      // ASCII is skipped in blocks of eight: a fault on either side of a block edge is still found.
      {"fault at byte 7", "abcdefg\xFF" "ijklmnop", false, "abcdefg" + R + "ijklmnop"},
      {"fault at byte 8", "abcdefgh\xFF" "jklmnop", false, "abcdefgh" + R + "jklmnop"},
      {"fault after sixteen", "abcdefghijklmnop\xE4\xB8", false, "abcdefghijklmnop" + R},
      {"well-formed after a block", "abcdefgh\xE4\xB8\xAD", true, "abcdefgh\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.input), c.well_formed) << c.name;
    EXPECT_EQ(hex(repaired(c.input)), hex(c.repaired)) << c.name;
    std::string appended = "x";
    append_repaired(appended, c.input);
    EXPECT_EQ(appended, "x" + c.repaired) << c.name;
  }
}

TEST(Utf8, FrontCharacterAndCodePoints) {
  struct Case {
    std::string input;
    char32_t code_point;
    std::size_t length;
    bool well_formed;
  };
  const Case cases[] = {
      {"", 0, 0, false},
      {"h", U'h', 1, true},
      {"\xC3\xA9x", U'é', 2, true},
      {"\xE4\xB8\xAD", U'中', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xFF" "a", 0xFFFD, 1, false},
      {"\xE4\xB8" "a", 0xFFFD, 2, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const FrontCharacter front = front_character(c.input);
    EXPECT_EQ(front.code_point, c.code_point) << hex(c.input);
    EXPECT_EQ(front.length, c.length) << hex(c.input);
    EXPECT_EQ(front.well_formed, c.well_formed) << hex(c.input);
  }
  EXPECT_EQ(code_points("h\xC3\xA9\xFF\xE4\xB8" "a"), (std::u32string{U'h', U'é', 0xFFFD, 0xFFFD, U'a'}));
}

// Every length boundary encodes to its shortest form and reads back as itself.
TEST(Utf8, EncodesEachLength) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},           {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},      {0xFFFD, R},
      {0xFFFF, "\xEF\xBF\xBF"},     {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_utf8(out, c.code_point);
    EXPECT_EQ(hex(out), hex(c.bytes)) << std::hex << static_cast<unsigned>(c.code_point);
    EXPECT_EQ(front_character(out).code_point, c.code_point) << std::hex << static_cast<unsigned>(c.code_point);
  }
}

}  // namespace
}  // namespace quillmoor::text
