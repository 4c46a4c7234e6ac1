/*
 * Compiles a text template into a list of pieces once, then walks that list to build the text of
 * each frame. Parsing resolves widths and colour names up front, so rendering just copies literals
 * and looks up fields by name. Rendering reads the style and the frame's values without changing
 * them, which lets one parsed style serve many frames. Mistakes in a template raise no error: an
 * unknown field, colour or width falls back to nothing, no colour or the default width.
 */
#include "progress/line_style.h"

#include <array>
#include <charconv>
#include <utility>

#include "progress/fields.h"

namespace quillmoor::progress {
namespace {

constexpr std::string_view full_cell = "\u2588";   // █
constexpr std::string_view empty_cell = "\u2591";  // ░
constexpr unsigned default_bar_width = 20;

// An unknown name gives an empty code, which render_bar treats the same as a colour that was not
// given.
std::string colour_code(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> colours = {{
      {"black", "30"}, {"red", "31"}, {"green", "32"}, {"yellow", "33"},
      {"blue", "34"}, {"magenta", "35"}, {"cyan", "36"}, {"white", "37"}}};
  for (auto [colour, code] : colours)
    if (colour == name) return std::string(code);
  return {};
}

// "{name}" or "{name:WIDTH.main/alt}" without its braces.
StylePiece parse_field(std::string_view inside) {
  StylePiece piece;
  piece.is_field = true;
  auto colon = inside.find(':');
  piece.text = std::string(inside.substr(0, colon));
  // Each separator is optional, and parsing stops at the first one missing. "bar:60.cyan/blue"
  // yields width 60, main "36" and alternate "34"; "bar:60" leaves both colours empty.
  if (colon == std::string_view::npos) return piece;
  std::string_view options = inside.substr(colon + 1);
  auto dot = options.find('.');
  std::string_view width = options.substr(0, dot);
  // The result is not checked because from_chars leaves the width at 0 when the text is empty, not
  // a number or too large, and render_bar reads 0 as the default.
  std::from_chars(width.data(), width.data() + width.size(), piece.width);
  if (dot == std::string_view::npos) return piece;
  std::string_view colours = options.substr(dot + 1);
  auto slash = colours.find('/');
  piece.main_colour = colour_code(colours.substr(0, slash));
  if (slash != std::string_view::npos) piece.alternate_colour = colour_code(colours.substr(slash + 1));
  return piece;
}

void repeat(std::string& out, std::string_view cell, unsigned times) {
  for (unsigned i = 0; i < times; ++i) out += cell;
}

void render_bar(std::string& out, const StylePiece& piece, const Fields& fields, bool colour) {
  unsigned width = piece.width ? piece.width : default_bar_width;
  BarCells cells = bar_cells(completed_fraction(fields.position, fields.length), width);
  bool main_span = colour && !piece.main_colour.empty();
  bool alternate_span = colour && !piece.alternate_colour.empty();
  if (main_span) out += "\x1b[" + piece.main_colour + "m";
  repeat(out, full_cell, cells.full);
  repeat(out, empty_cell, cells.head);  // the head cell belongs to the main span
  // The main colour is not reset first, since the new foreground code replaces it. Without an
  // alternate colour the rest cells therefore keep the main one until the reset at the end.
  if (alternate_span) out += "\x1b[" + piece.alternate_colour + "m";
  repeat(out, empty_cell, cells.rest);
  if (alternate_span) out += "\x1b[0m";
  if (main_span) out += "\x1b[0m";
}

void render_field(std::string& out, const StylePiece& piece, const Fields& fields, bool colour) {
  const std::string& name = piece.text;
  if (name == "prefix") {
    out += fields.prefix;
  } else if (name == "msg") {
    out += fields.message;
  } else if (name == "percent") {
    out += std::to_string(percent_shown(completed_fraction(fields.position, fields.length)));
  } else if (name == "bar") {
    render_bar(out, piece, fields, colour);
  } else if (name == "bytes") {
    out += byte_amount(fields.position);
  } else if (name == "total_bytes") {
    out += byte_amount(fields.length);
  } else if (name == "bytes_per_sec") {
    out += rate_text(fields.rate);
  } else if (name == "eta") {
    out += short_duration(fields.eta);
  }
  // Unknown fields show nothing.
}

}  // namespace

Style parse_style(std::string_view text) {
  Style style;
  std::string literal;
  // Must run before a field is pushed, or the literal text in front of that field would end up
  // after it. Empty literals add no piece.
  auto flush_literal = [&] {
    if (literal.empty()) return;
    StylePiece piece;
    piece.text = std::move(literal);
    style.pieces.push_back(std::move(piece));
    // A moved-from string has an unspecified value, so it is cleared before more text is
    // collected.
    literal.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Doubled braces are tested before fields, so "{{x}}" becomes the literal "{x}" and not a
    // field. A "{" with no closing brace, or a lone "}", falls through to the literal append
    // below.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      i += 2;
      continue;
    }
    if (c == '{') {
      auto close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        flush_literal();
        style.pieces.push_back(parse_field(text.substr(i + 1, close - i - 1)));
        i = close + 1;
        continue;
      }
    }
    literal += c;
    ++i;
  }
  flush_literal();
  return style;
}

std::string render_line(const Style& style, const Fields& fields, bool colour) {
  std::string out;
  for (const StylePiece& piece : style.pieces) {
    if (piece.is_field)
      render_field(out, piece, fields, colour);
    else
      out += piece.text;
  }
  return out;
}

}  // namespace quillmoor::progress
