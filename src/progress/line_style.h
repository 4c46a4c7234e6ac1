#pragma once
// The progress line's style template: parsed once, then rendered into each frame's text.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::progress {

// One piece of a parsed template: literal text, or a field with optional bar width and colours.
struct StylePiece {
  bool is_field = false;
  std::string text;              // the literal, or the field's name
  unsigned width = 0;            // bar width in cells, 0 when not given
  std::string main_colour;       // SGR parameter ("36"), empty for none
  std::string alternate_colour;  // SGR parameter ("34"), empty for none
};

// A parsed template such as "{prefix} {percent}% {bar:60.cyan/blue} {bytes}".
struct Style {
  std::vector<StylePiece> pieces;
};

// Splits a template into literals and "{name}" / "{name:WIDTH.main/alt}" fields; "{{" and "}}"
// are literal braces, and an unclosed brace is taken literally.
Style parse_style(std::string_view template_text);

// What one frame shows.
struct Fields {
  std::string_view prefix;
  std::string_view message;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  double rate = 0;                 // bytes per second
  std::chrono::nanoseconds eta{0};
};

// The line text of a frame; with `colour` the bar carries SGR escape sequences.
std::string render_line(const Style& style, const Fields& fields, bool colour);

}  // namespace quillmoor::progress
