#include "text/display_width.h"

#include "text/icu_calls.h"
#include "text/own_characters.h"
#include "text/utf8.h"

namespace quillmoor::text {
namespace {

constexpr char escape = '\x1b';

// Index just past the escape sequence starting at `i` (which holds ESC).
std::size_t skip_escape(std::string_view s, std::size_t i) {
  ++i;
  if (i >= s.size()) return i;
  if (s[i] == '[') {  // CSI: parameters and intermediates, then one final byte in @..~
    ++i;
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    return i < s.size() ? i + 1 : i;
  }
  if (s[i] == ']') {  // OSC: ends with BEL or ESC backslash
    ++i;
    while (i < s.size()) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == escape && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }
  return i + 1;  // two-byte sequence
}

std::size_t code_point_width(UChar32 c) {
  // ASCII needs no tables (and so no ICU): controls take no column, everything else one.
  if (c < 0x80) return c < 0x20 || c == 0x7f ? 0 : 1;
  // Nor the program's own words: the progress bar never loads ICU.
  if (const int own = own_character_width(static_cast<char32_t>(c)); own != 0) return static_cast<std::size_t>(own);
  const IcuCalls& icu = required_icu("to measure the terminal width of a character outside ASCII");
  auto category = icu.char_type(c);
  if (category == U_CONTROL_CHAR || category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
      category == U_FORMAT_CHAR)
    return 0;
  // Hangul medial vowels and final consonants join the preceding syllable.
  if (c >= 0x1160 && c <= 0x11ff) return 0;
  auto east_asian = icu.int_property_value(c, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  return 1;
}

}  // namespace

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == escape) {
      i = skip_escape(s, i);
      continue;
    }
    const FrontCharacter front = front_character(s.substr(i));
    i += front.length;
    // A malformed sequence shows as one replacement character.
    width += front.well_formed ? code_point_width(static_cast<UChar32>(front.code_point)) : 1;
  }
  return width;
}

}  // namespace quillmoor::text
