#include "text/encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/hidden_icu.h"
#include "support/scratch_dir.h"

namespace quillmoor::text {
namespace {

using namespace std::string_literals;

TEST(EncodingForLabel, TrimsAsciiWhitespaceAndIgnoresCase) {
  struct Case {
    std::string label;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {" \t\n\f\rgbk\r\n", "GBK"},
      {"GB2312", "GBK"},
      {"gb18030", "gb18030"},
      {"Big5-HKSCS", "Big5"},
      {"sjis", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"latin1", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"hz-gb-2312", "replacement"},
      {"iso-2022-kr", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"x-user-defined", "x-user-defined"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"utf-7", std::nullopt},
      {"utf-32", std::nullopt},
      {"gbk2", std::nullopt},
      {"g bk", std::nullopt},
      {"\vgbk", std::nullopt},              // vertical tab is not ASCII whitespace here
      {"\xC2\xA0gbk", std::nullopt},         // nor is a no-break space
      {"latin\xC4\xB1", std::nullopt},       // no Unicode case folding (dotless i)
      {std::string("gbk\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = encoding_for_label(c.label);
    EXPECT_EQ(found ? std::optional(found->name()) : std::nullopt, c.name) << '"' << c.label << '"';
  }
}

TEST(EncodingForContentType, TakesACharsetOfAValidMediaTypeElseUtf8) {
  struct Case {
    std::optional<std::string> content_type;
    std::string_view name;
  };
  const Case cases[] = {
      {std::nullopt, "UTF-8"},
      {"", "UTF-8"},
      {"application/json", "UTF-8"},
      {"application/json; charset=gbk", "GBK"},
      {"application/json;charset=GBK", "GBK"},
      {" text/html ; CHARSET = gbk", "UTF-8"},        // white space before '=' is part of the name
      {"text/html; charset= gbk", "GBK"},             // ... but the label itself is trimmed on lookup
      {"text/html;charset=\"shift_jis\"", "Shift_JIS"},
      {"text/html;charset=\"sh\\ift_jis\"", "Shift_JIS"},  // quoted-pair
      {"text/html;charset=\"gbk", "GBK"},             // unterminated quoted string
      {"text/html;charset=\"gbk\"x;a=b", "GBK"},      // junk after the quotes is dropped
      {"text/html;charset=gbk;charset=big5", "GBK"},  // the first one counts
      {"text/html;charset=;charset=big5", "Big5"},    // an empty unquoted value is skipped
      {"text/html;charset=\"\";charset=big5", "UTF-8"},  // an empty quoted value is not
      {"text/html;charset", "UTF-8"},
      {"text/html;foo=bar;charset=euc-kr", "EUC-KR"},
      {"text/html;;charset=euc-kr", "EUC-KR"},
      {"text/html;charset=nonsense", "UTF-8"},
      {"text/html;charset=utf-7", "UTF-8"},
      {"text/html;charset=gbk trailing", "UTF-8"},
      {"text/html;ch@rset=gbk", "UTF-8"},
      {"text/html;charset=\"gb\x01k\"", "UTF-8"},     // control character in the value
      {"text/html;charset=replacement", "replacement"},
      {"text; charset=gbk", "UTF-8"},                 // no subtype
      {"/html; charset=gbk", "UTF-8"},
      {"text/; charset=gbk", "UTF-8"},
      {"text/ html; charset=gbk", "UTF-8"},
      {"te xt/html; charset=gbk", "UTF-8"},
      {"text/html(x); charset=gbk", "UTF-8"},
      {"\r\n text/html \t; charset=gbk", "GBK"},
  };
  for (const auto& c : cases) {
    const auto content_type = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    EXPECT_EQ(encoding_for_content_type(content_type).name(), c.name) << c.content_type.value_or("(none)");
  }
}

// The bytes and the text are owning strings, so they can contain zero bytes. The text is UTF-8
// whatever the encoding.
struct DecodeCase {
  std::string_view encoding;
  std::string bytes;
  std::string text;
};

void check(const DecodeCase& c) {
  // Every row fails at the same place below, so the trace is what tells which encoding it was.
  SCOPED_TRACE(c.encoding);
  const auto encoding = encoding_for_label(c.encoding);
  // Leaves just this function when the label is unknown: the lookup result is not dereferenced,
  // and the caller goes on with the next row.
  ASSERT_TRUE(encoding);
  EXPECT_EQ(decode(c.bytes, *encoding), c.text);
}

// A string rather than a literal, so that R + R and R + "a" join up.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Decode, ByteOrderMarkOverridesTheLabelAndIsDropped) {
  // The mark is looked at before the label. FF FE therefore makes the utf-16be row little-endian:
  // its units are D83D and DE00, which form U+1F600. Under the replacement label the text after a
  // mark comes through as "ok", where the label alone would give a single U+FFFD.
  const DecodeCase cases[] = {
      {"gbk", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"utf-8", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // only the first mark goes
      {"utf-8", "\xFF\xFEh\0i\0"s, "hi"},
      {"windows-1252", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"replacement", "\xEF\xBB\xBFok", "ok"},
      {"utf-16be", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"utf-8", "\xEF\xBB", R},  // a partial mark is just malformed UTF-8
      {"utf-8", "\xFE", R},
  };
  for (const auto& c : cases) check(c);
}

TEST(Decode, Utf8ReplacesEachMaximalSubpart) {
  // Bytes that could still begin a valid character are replaced together, and the byte that breaks
  // them off is read afresh. In the long row F1 80 80, E1 80 and C2 are three such beginnings,
  // hence three replacements before b. E0 80 80 gives three as well, for another reason: 80 may
  // not follow E0, so each byte stands alone.
  const DecodeCase cases[] = {
      {"utf-8", "", ""},
      {"utf-8", "plain ascii text, longer than a word", "plain ascii text, longer than a word"},
      {"utf-8", "\xE7\xBD\x91\xE7\xBB\x9C\xF0\x9F\x98\x80", "\xE7\xBD\x91\xE7\xBB\x9C\xF0\x9F\x98\x80"},
      // a F1 80 80 | E1 80 | C2 | b | 80 | c | 80 | BF | d
      {"utf-8", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"utf-8", "\xC0\x80", R + R},              // overlong lead bytes are never valid
      {"utf-8", "\xE0\x80\x80", R + R + R},      // overlong three-byte form
      {"utf-8", "\xED\xA0\x80", R + R + R},      // surrogate
      {"utf-8", "\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"utf-8", "\xF5\xFF", R + R},
      {"utf-8", "x\xE4\xBD", "x" + R},           // truncated at the end: one replacement
      {"utf-8", "\xF0\x9F\x98", R},
      {"utf-8", "\xF0\x9F\x98" "a", R + "a"},    // the interrupting byte is kept
      {"utf-8", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // noncharacters pass
      {"utf-8", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"utf-8", "12345678\x80" "12345678", "12345678" + R + "12345678"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Decode, Utf16) {
  // A pair adds 10000 hex to ten bits from each half: D83D DE00 gives 3D * 400 + 200 + 10000 =
  // 1F600. A lead whose partner is missing is replaced by itself, and the unit after it is read
  // again, so the second D83D in the sixth row can still form a pair.
  const DecodeCase cases[] = {
      {"utf-16le", "a\0\x51\x7F"s, "a\xE7\xBD\x91"},
      {"utf-16be", "\0a\x7F\x51"s, "a\xE7\xBD\x91"},
      {"utf-16le", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"utf-16le", "\x00\xDE"s, R},                      // lone trail surrogate
      {"utf-16le", std::string("\x3D\xD8" "a\0", 4), R + "a"},  // lead without trail
      {"utf-16le", "\x3D\xD8\x3D\xD8\x00\xDE"s, R + "\xF0\x9F\x98\x80"},
      {"utf-16le", "\x3D\xD8", R},
      {"utf-16le", std::string("a\0b", 3), "a" + R},   // odd last byte
      {"utf-16le", "\x3D\xD8\x00"s, R},                 // both at the end: one replacement
  };
  for (const auto& c : cases) check(c);
}

TEST(Decode, ReplacementAndUserDefined) {
  // The replacement decoder gives one U+FFFD for the whole input however long it is, and nothing
  // for empty input. The user-defined one adds F700 to bytes from 80 up, so 80 becomes U+F780 and
  // FF becomes U+F7FF.
  const DecodeCase cases[] = {
      {"replacement", "", ""},
      {"iso-2022-kr", "\x1B$)C any bytes", R},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},  // U+F780, U+F7FF
  };
  for (const auto& c : cases) check(c);
}

TEST(Decode, SingleByte) {
  // A byte with no entry in its table, like DB in windows-874 or AA in windows-1253, gives U+FFFD.
  // In windows-1252 the byte 81 does have one, the control character U+0081, and must not be
  // replaced.
  const DecodeCase cases[] = {
      {"windows-1252", "caf\xE9 \x80\x81", "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81"},  // 0x81 is U+0081
      {"iso-8859-1", "\xA0", "\xC2\xA0"},
      {"windows-874", "\xDB", R},
      {"windows-1253", "\xAA", R},
      {"iso-8859-8-i", "\xE0", "\xD7\x90"},
      {"koi8-u", "\xAE", "\xD1\x9E"},
      {"iso-8859-16", "\xA4", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Decode, Gb18030AndGbk) {
  // Four-byte sequences are accepted under the gbk label too. 90 30 81 30 is pointer 15 * 12600 =
  // 189000, where U+10000 begins; E3 32 9A 35 is pointer 1237575, which is 1048575 further and so
  // U+10FFFF, and the next one is invalid. 84 31 A5 30 is pointer 39420, the first of the gap.
  // When a sequence breaks off, just its first byte is replaced and the others are read again: 81
  // 30 81 61 gives U+FFFD, "0" and the pair 81 61.
  const DecodeCase cases[] = {
      {"gbk", "\xCD\xF8\xC2\xE7", "\xE7\xBD\x91\xE7\xBB\x9C"},            // 网络
      {"gbk", "\x80", "\xE2\x82\xAC"},                                     // single byte euro
      {"gb18030", "\x80", "\xE2\x82\xAC"},
      {"gbk", "\xFF", R},
      {"gbk", "\xA8\xBC", "\xE1\xB8\xBF"},                                 // U+1E3F
      {"gbk", "\xA6\xD9", "\xEF\xB8\x90"},                                 // U+FE10, a 2022 change
      {"gbk", "\x81\x30\x81\x30", "\xC2\x80"},                            // four-byte, U+0080
      {"gbk", "\x81\x35\xF4\x37", "\xEE\x9F\x87"},                         // U+E7C7
      {"gbk", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},                     // U+10000
      {"gbk", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},                     // U+10FFFF
      {"gbk", "\xE3\x32\x9A\x36", R},                                      // past the last one
      {"gbk", "\x84\x31\xA5\x30", R},                                      // between the planes
      {"gbk", "\x81\x40", "\xE4\xB8\x82"},                                 // first pointer
      {"gbk", "\x81" "A", "\xE4\xB8\x84"},                                 // an ASCII trail byte
      {"gbk", "\x81\x7F" "a", R + "\x7F" "a"},                             // ASCII non-trail kept
      {"gbk", "\x81\xFF" "a", R + "a"},                                    // non-ASCII one is not
      {"gbk", "\x81\x30" "a", R + "0a"},
      {"gbk", "\x81\x30\x81" "a", R + "0\xE4\xB9\xA4"},                      // 81 61 read again
      {"gbk", "\x81\x30\x81\x81\x30", R + "0\xE4\xBA\x96" "0"},           // 30 81 81 read again
      {"gbk", "\x81", R},
      {"gbk", "\x81\x30", R},
      {"gbk", "\x81\x30\x81", R},
  };
  for (const auto& c : cases) check(c);
}

// Without ICU (hidden from a fresh copy of this test binary) a multi-byte legacy text that needs
// its index stops with the library's name: every such name would otherwise read as U+FFFD, all of
// them alike. Text those bytes leave as ASCII needs no index and no ICU.
TEST(DecodeDeathTest, WithoutIcuAMultiByteIndexStopsNeverDegrades) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const quillmoor::testing::ScratchDir scratch("decode_");
  ::setenv("LD_LIBRARY_PATH", quillmoor::testing::broken_icu_path(scratch.path(), "not a library").c_str(), 1);
  const Encoding gbk = *encoding_for_label("gbk");
  EXPECT_EXIT(std::exit(decode("{\"files\":[]}", gbk) == "{\"files\":[]}" ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(decode("\xCD\xF8\xC2\xE7", gbk), ::testing::ExitedWithCode(101),
              "libicuuc\\.so\\.[0-9]+ cannot be loaded .*needed to decode GBK and gb18030 text");
  ::unsetenv("LD_LIBRARY_PATH");
}

TEST(Decode, Big5) {
  // Trail bytes are 40 to 7E and A1 to FE. 30 and 7F are outside both ranges, but as ASCII they
  // survive behind the replacement. 87 40 is pointer 6 * 157 = 942. A lead byte at the end of the
  // input gives one replacement.
  const DecodeCase cases[] = {
      {"big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},   // 中文
      {"big5", "\x88\x62\x88\x64", "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C"},  // two code points each
      {"big5", "\x88\xA3\x88\xA5", "\xC3\xAA\xCC\x84\xC3\xAA\xCC\x8C"},
      {"big5", "\x87\x40", "\xE4\x8F\xB0"},                       // U+43F0
      {"big5", "\x87\x45", "\xF0\xA7\x89\xA7"},                   // U+27267, outside the BMP
      {"big5", "\x80", R},
      {"big5", "\x81\x40", R + "@"},                              // no code point, ASCII trail kept
      {"big5", "\x81\xA1", R},                                    // ... a non-ASCII one is not
      {"big5", "\xA1\x30", R + "0"},
      {"big5", "\xA4", R},
      {"big5", "\xC8\x7F", R + "\x7F"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Decode, Japanese) {
  // In Shift_JIS and after 8E in EUC-JP, the bytes A1 to DF map in a row from U+FF61, so DF is
  // U+FF9F, and 8E E0 falls just outside and is consumed whole. ISO-2022-JP keeps a current set
  // between escapes: after the J escape 5C and 7E are a yen sign and an overline, and after $B the
  // letter a is a lead byte waiting for its trail. An escape that is not recognised loses its
  // first byte to U+FFFD, and the rest is read as text.
  const DecodeCase cases[] = {
      {"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},   // 日本
      {"shift_jis", "\x80\xA1\xDF", "\xC2\x80\xEF\xBD\xA1\xEF\xBE\x9F"},
      {"shift_jis", "\xA0\xFD\xFE\xFF", R + R + R + R},              // no U+001A for these
      {"shift_jis", "\xF0\x40", "\xEE\x80\x80"},                     // user-defined area
      {"shift_jis", "\x81\x5F", "\xEF\xBC\xBC"},                     // U+FF3C
      {"shift_jis", "\x81" "0", R + "0"},
      {"shift_jis", "\x85\x40", R + "@"},
      {"shift_jis", "\x85\x80", R},
      {"shift_jis", "\x82", R},
      {"euc-jp", "\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"euc-jp", "\x8E\xA1", "\xEF\xBD\xA1"},
      {"euc-jp", "\x8F\xB0\xA1", "\xE4\xB8\x82"},                    // JIS X 0212
      {"euc-jp", "\x8F\xA2\xAF", "\xCB\x98"},
      {"euc-jp", "\x8F\xA1\xA1", R},
      {"euc-jp", "\x8F\xB0" "a", R + "a"},
      {"euc-jp", "\x8E" "a", R + "a"},
      {"euc-jp", "\x8E\xE0", R},
      {"euc-jp", "\xA4", R},
      {"euc-jp", "\xFF", R},
      {"iso-2022-jp", "a\x1B$B\x46\x7C\x4B\x5C\x1B(Bb", "a\xE6\x97\xA5\xE6\x9C\xAC" "b"},
      {"iso-2022-jp", "\x1B(J\x5C\x7E", "\xC2\xA5\xE2\x80\xBE"},
      {"iso-2022-jp", "\x1B(I\x21", "\xEF\xBD\xA1"},
      {"iso-2022-jp", "\x1B$B\x1B(B", R},                            // two escapes in a row
      {"iso-2022-jp", "\x1B(Ba", "a"},
      {"iso-2022-jp", "\x1B$Ba", R},                                 // lead without trail
      {"iso-2022-jp", "\x1B$B\x46\x1B(Ba", R + "a"},
      {"iso-2022-jp", "\x1B" "a", R + "a"},
      {"iso-2022-jp", "\x1B(a", R + "(a"},
      {"iso-2022-jp", "\x1B", R},
      {"iso-2022-jp", "\x1B(", R + "("},
      {"iso-2022-jp", "\x0E\x80", R + R},
  };
  for (const auto& c : cases) check(c);
}

TEST(Decode, EucKr) {
  // Trails start at 41, so "0" after 81 is not consumed and follows the replacement. Neither 80
  // nor FF can be a lead, which gives one replacement each. The last row reaches the same encoding
  // through another label and ends after a lead byte.
  const DecodeCase cases[] = {
      {"euc-kr", "\xC7\xD1\xB1\xDB", "\xED\x95\x9C\xEA\xB8\x80"},    // 한글
      {"euc-kr", "\x81\x41", "\xEA\xB0\x82"},                        // extended area, U+AC02
      {"euc-kr", "\xC9\xA1", R},                                     // user-defined: no code point
      {"euc-kr", "\x81" "0", R + "0"},
      {"euc-kr", "\x80\xFF", R + R},
      {"ks_c_5601-1987", "\xA1", R},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace quillmoor::text
