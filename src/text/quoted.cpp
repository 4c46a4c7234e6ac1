#include "text/quoted.h"

#include <cstdint>

#include "text/icu_calls.h"
#include "text/own_characters.h"
#include "text/utf8.h"

namespace quillmoor::text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, uint32_t value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

// Characters that show nothing, or change the layout of the line, when printed as they are.
// Control (Cc), format (Cf: zero-width and bidirectional controls), surrogate (Cs), private use
// (Co: no agreed glyph), unassigned (Cn, noncharacters included) and the line and paragraph
// separators (Zl, Zp) are escaped. Space separators (Zs) print as blank cells and stay, so a
// non-breaking space or an ideographic space is written unchanged. Combining marks
// (Grapheme_Extend) are escaped wherever they stand: they would otherwise fuse with the quote or
// the preceding character and hide what the text really holds.
bool needs_escape(UChar32 c) {
  // The program's own words print as they are, whether ICU can be loaded or not.
  if (own_character_width(static_cast<char32_t>(c)) != 0) return false;
  const IcuCalls* icu = icu_calls();
  // Without ICU nothing tells any other letter from a hidden control: they are all escaped, which
  // still shows exactly what the text holds.
  if (icu == nullptr) return true;
  switch (icu->char_type(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return icu->has_binary_property(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

std::string quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (std::string_view rest = utf8; !rest.empty();) {
    const FrontCharacter front = front_character(rest);
    const std::string_view bytes = rest.substr(0, front.length);
    rest.remove_prefix(front.length);
    if (front.code_point < 0x80) {
      const char c = bytes[0];
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            append_hex(out, static_cast<uint32_t>(c));
            out += '}';
          } else {
            out += c;
          }
      }
    } else if (!front.well_formed) {
      // Not UTF-8 (a path from the file system may hold any bytes): each byte of the ill-formed
      // sequence is shown as \x{..} so that nothing is lost or mistaken for a real character.
      for (const char b : bytes) {
        out += "\\x{";
        append_hex(out, static_cast<unsigned char>(b));
        out += '}';
      }
    } else if (needs_escape(static_cast<UChar32>(front.code_point))) {
      out += "\\u{";
      append_hex(out, front.code_point);
      out += '}';
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

namespace {

// Where to cut `text` to keep at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // Back over the continuation bytes at the limit to the lead byte of the sequence they belong
  // to; without a lead byte within reach they are no sequence, and are cut where the limit falls.
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && continuation(cut)) --cut;
  return continuation(cut) ? limit : cut;
}

std::string more_bytes(std::size_t n) { return "\u2026(" + std::to_string(n) + " more bytes)"; }

}  // namespace

std::string excerpt(std::string_view text, std::size_t limit) {
  const std::size_t cut = cut_point(text, limit);
  std::string out(text.substr(0, cut));
  if (cut < text.size()) out += more_bytes(text.size() - cut);
  return out;
}

std::string quoted_excerpt(std::string_view utf8, std::size_t limit) {
  const std::size_t cut = cut_point(utf8, limit);
  std::string out = quoted(utf8.substr(0, cut));
  if (cut < utf8.size()) out += more_bytes(utf8.size() - cut);
  return out;
}

}  // namespace quillmoor::text
