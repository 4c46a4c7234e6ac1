/*
 * Checks how a template string is parsed into literal and field pieces, and how those pieces and a
 * set of field values become one line. Parsing needs no values, so one parsed style can render
 * many field sets, as the empty-bar test does. Colour is chosen at render time and adds escape
 * sequences around the bar without changing the visible width.
 */
#include "progress/line_style.h"

#include <gtest/gtest.h>

#include "text/display_width.h"

namespace quillmoor::progress {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view program_template =
    "{prefix} {percent}% {bar:60.cyan/blue} {bytes}/{total_bytes} {bytes_per_sec} eta {eta}";

std::string cells(std::string_view cell, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += cell;
  return out;
}
const std::string full = "\u2588";
const std::string empty = "\u2591";

// The values agree with each other: 5 MiB remain, and at 1310720 bytes (1.25 MiB) per second that
// takes 4 s.
Fields half_of_ten_mebibytes() {
  Fields fields;
  fields.prefix = "[3/10]";
  fields.position = 5242880;
  fields.length = 10485760;
  fields.rate = 1310720;
  fields.eta = 4s;
  return fields;
}

TEST(RenderLine, HalfWrittenFileWithoutColour) {
  std::string line = render_line(parse_style(program_template), half_of_ten_mebibytes(), false);
  EXPECT_EQ(line, "[3/10] 50% " + cells(full, 30) + cells(empty, 30) + " 5.00 MiB/10.00 MiB 1.25 MiB/s eta 4s");
  EXPECT_EQ(text::display_width(line), 108u);
}

TEST(RenderLine, ColouredBarPutsTheHeadCellInTheMainSpan) {
  std::string line = render_line(parse_style(program_template), half_of_ten_mebibytes(), true);
  // The head cell uses the same glyph as the unfilled cells and differs only in colour, so 30
  // full, 1 head and 29 rest cells still make 60. The second colour opens before the first is
  // closed, which is why two resets end the bar.
  std::string bar = "\x1b[36m" + cells(full, 30) + empty + "\x1b[34m" + cells(empty, 29) + "\x1b[0m\x1b[0m";
  EXPECT_EQ(line, "[3/10] 50% " + bar + " 5.00 MiB/10.00 MiB 1.25 MiB/s eta 4s");
  EXPECT_EQ(text::display_width(line), 108u);
}

TEST(RenderLine, ColouredBarOpensBothSpansEvenWhenEmpty) {
  Style bar = parse_style("{bar:60.cyan/blue}");
  struct Case {
    std::uint64_t position, length;
    std::string text;
  };
  // At 0 and at 100 percent there is no head cell, so one of the two spans holds no cells but its
  // colour code is still written.
  const Case cases[] = {
      {0, 100, "\x1b[36m\x1b[34m" + cells(empty, 60) + "\x1b[0m\x1b[0m"},
      {100, 100, "\x1b[36m" + cells(full, 60) + "\x1b[34m\x1b[0m\x1b[0m"},
      {1, 1'000'000'000, "\x1b[36m" + empty + "\x1b[34m" + cells(empty, 59) + "\x1b[0m\x1b[0m"},
  };
  for (const auto& c : cases) {
    Fields fields;
    fields.position = c.position;
    fields.length = c.length;
    EXPECT_EQ(render_line(bar, fields, true), c.text) << c.position;
  }
}

TEST(ParseStyle, LiteralsFieldsAndBarWidthAndColours) {
  Style style = parse_style("{prefix} {percent}% {bar:60.cyan/blue} eta {eta}");
  // The pieces are prefix, a space, percent, "% ", bar, " eta " and eta, so literals sit at the
  // odd indexes.
  ASSERT_EQ(style.pieces.size(), 7u);
  EXPECT_TRUE(style.pieces[0].is_field);
  EXPECT_EQ(style.pieces[0].text, "prefix");
  EXPECT_FALSE(style.pieces[1].is_field);
  EXPECT_EQ(style.pieces[1].text, " ");
  EXPECT_EQ(style.pieces[3].text, "% ");
  const StylePiece& bar = style.pieces[4];
  EXPECT_EQ(bar.text, "bar");
  EXPECT_EQ(bar.width, 60u);
  EXPECT_EQ(bar.main_colour, "36");
  EXPECT_EQ(bar.alternate_colour, "34");
  EXPECT_EQ(style.pieces[5].text, " eta ");
}

TEST(ParseStyle, OddTemplatesRenderPredictably) {
  Fields fields;
  fields.prefix = "p";
  fields.message = "done";
  fields.position = 1;
  fields.length = 4;
  struct Case {
    const char* template_text;
    std::string line;
  };
  // Doubled braces stand for single ones, and an unknown field renders as nothing. With 1 of 4
  // done, a four-cell bar has one full cell, and its head cell looks like the two after it.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"{{prefix}}", "{prefix}"},
      {"{prefix", "{prefix"},  // unclosed: literal
      {"[{unknown}]", "[]"},
      {"{msg}", "done"},
      {"{bar:4}", full + cells(empty, 3)},
      {"{bar:4.cyan/blue}", full + cells(empty, 3)},  // colour off: cells alone
  };
  for (const auto& c : cases) EXPECT_EQ(render_line(parse_style(c.template_text), fields, false), c.line) << c.template_text;
}

}  // namespace
}  // namespace quillmoor::progress
