#include "text/decoders.h"

#include "text/utf8.h"

namespace quillmoor::text {

void decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  out.reserve(out.size() + n);
  char32_t lead_surrogate = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    const char32_t unit = big_endian ? (s[i] << 8 | s[i + 1]) : (s[i + 1] << 8 | s[i]);
    if (lead_surrogate != 0) {
      const char32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append_replacement(out);  // the unit after an unpaired lead is read again below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_replacement(out);
    } else {
      append_utf8(out, unit);
    }
  }
  // A dangling lead surrogate, an odd last byte, or both, end the text with a single U+FFFD.
  if (lead_surrogate != 0 || n % 2 != 0) append_replacement(out);
}

}  // namespace quillmoor::text
