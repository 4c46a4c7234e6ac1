#include <cstdint>
#include <cstring>

#include "text/decoders.h"

namespace quillmoor::text {

void append_utf8(std::string& out, char32_t c) {
  char buffer[4];
  size_t n;
  if (c < 0x80) {
    buffer[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buffer[0] = static_cast<char>(0xC0 | (c >> 6));
    buffer[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buffer[0] = static_cast<char>(0xE0 | (c >> 12));
    buffer[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buffer[0] = static_cast<char>(0xF0 | (c >> 18));
    buffer[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buffer[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.append(buffer, n);
}

void decode_utf8(std::string_view bytes, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  out.reserve(out.size() + n);
  // Well-formed input is copied in runs; only a fault interrupts the current run.
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      // Listings are mostly ASCII: skip it eight bytes at a time.
      while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    const unsigned char lead = s[i];
    size_t needed;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;  // overlong
      if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;  // overlong
      if (lead == 0xF4) upper = 0x8F;  // beyond U+10FFFF
    } else {
      out.append(bytes.substr(run, i - run));
      append_replacement(out);
      run = ++i;
      continue;
    }
    size_t j = i + 1;
    size_t seen = 0;
    while (seen < needed && j < n && s[j] >= lower && s[j] <= upper) {
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (seen == needed) {
      i = j;
      continue;
    }
    // The maximal subpart [i, j) becomes one U+FFFD; the byte that broke it starts afresh.
    out.append(bytes.substr(run, i - run));
    append_replacement(out);
    run = i = j;
  }
  out.append(bytes.substr(run, n - run));
}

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
