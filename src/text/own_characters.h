#pragma once
// The characters beyond ASCII that the program's own texts are made of: the Chinese status and
// failure texts, their full-width punctuation, the ellipsis of a cut excerpt and the progress
// bar's cells. Their properties are settled in every Unicode version, so printing and measuring
// the program's own words needs no ICU. Internal to quillmoor_text.

namespace quillmoor::text {

// The terminal cells `c` takes when it is one of those characters (all printable, none a mark or
// a control), or 0 when it is not.
constexpr int own_character_width(char32_t c) {
  if (c >= 0x4E00 && c <= 0x9FFF) return 2;  // CJK Unified Ideographs: wide letters
  if (c >= 0xFF01 && c <= 0xFF5E) return 2;  // full-width forms of ASCII: "，", "："
  if (c >= 0x2580 && c <= 0x259F) return 1;  // block elements: the bar's "█" and "░"
  if (c == 0x2026) return 1;                 // "…"
  return 0;
}

}  // namespace quillmoor::text
