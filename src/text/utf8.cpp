#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace quillmoor::text {
namespace {

// Length of the sequence led by the non-ASCII byte s[i]: all of it when well-formed, else its
// maximal subpart, the longest start of it that could still have become well-formed (at least 1).
struct Sequence {
  std::size_t length;
  bool well_formed;
};

Sequence scan_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char lead = s[i];
  std::size_t needed;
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
    return {1, false};
  }
  std::size_t seen = 0;
  for (std::size_t j = i + 1; seen < needed && j < n && s[j] >= lower && s[j] <= upper; ++j) {
    lower = 0x80;  // only the first continuation byte has narrower bounds
    upper = 0xBF;
    ++seen;
  }
  return {seen + 1, seen == needed};
}

// Index of the first byte at or after i that is not ASCII (n when there is none). Texts here are
// mostly ASCII, so it is skipped eight bytes at a time.
std::size_t skip_ascii(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const unsigned char* s = bytes_of(bytes);
  const std::size_t n = bytes.size();
  for (std::size_t i = skip_ascii(s, n, 0); i < n; i = skip_ascii(s, n, i)) {
    const Sequence seq = scan_sequence(s, n, i);
    if (!seq.well_formed) return false;
    i += seq.length;
  }
  return true;
}

void append_repaired(std::string& out, std::string_view bytes) {
  const unsigned char* s = bytes_of(bytes);
  const std::size_t n = bytes.size();
  out.reserve(out.size() + n);
  // Well-formed input is copied in runs; only a fault interrupts the current run.
  std::size_t run = 0;
  for (std::size_t i = skip_ascii(s, n, 0); i < n; i = skip_ascii(s, n, i)) {
    const Sequence seq = scan_sequence(s, n, i);
    if (!seq.well_formed) {
      out.append(bytes.substr(run, i - run));
      out.append(replacement_character);
      run = i + seq.length;
    }
    i += seq.length;
  }
  out.append(bytes.substr(run));
}

std::string repaired(std::string_view bytes) {
  std::string out;
  append_repaired(out, bytes);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  char buffer[4];
  std::size_t n;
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

FrontCharacter front_character(std::string_view bytes) {
  if (bytes.empty()) return {};
  const unsigned char* s = bytes_of(bytes);
  if (s[0] < 0x80) return {s[0], 1, true};
  const Sequence seq = scan_sequence(s, bytes.size(), 0);
  if (!seq.well_formed) return {0xFFFD, seq.length, false};
  // The lead keeps 5, 4 or 3 bits for sequences of 2, 3 or 4 bytes; each continuation 6.
  char32_t c = s[0] & (0x7F >> seq.length);
  for (std::size_t k = 1; k < seq.length; ++k) c = (c << 6) | (s[k] & 0x3F);
  return {c, seq.length, true};
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  while (!bytes.empty()) {
    const FrontCharacter front = front_character(bytes);
    out.push_back(front.code_point);
    bytes.remove_prefix(front.length);
  }
  return out;
}

}  // namespace quillmoor::text
