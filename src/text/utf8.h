#pragma once
// UTF-8: validation, repair, decoding and encoding, the program's only code that reads its bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoor::text {

// U+FFFD, which stands in for each ill-formed sequence.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Whether the bytes are well-formed UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view bytes);

// Appends the bytes with each maximal subpart of an ill-formed sequence replaced by one U+FFFD.
void append_repaired(std::string& out, std::string_view bytes);

// The bytes as well-formed UTF-8, repaired as append_repaired does.
std::string repaired(std::string_view bytes);

// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The character at the front of a text: its code point and length in bytes; for an ill-formed
// sequence U+FFFD and the length of its maximal subpart.
struct FrontCharacter {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0 only for an empty text
  bool well_formed = false;
};
FrontCharacter front_character(std::string_view bytes);

// The code points of a text, U+FFFD for each maximal subpart of an ill-formed sequence.
std::u32string code_points(std::string_view bytes);

}  // namespace quillmoor::text
