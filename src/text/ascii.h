#pragma once
// ASCII letter case, for the protocol words and names that are compared without it, hex and
// decimal digits, and which bytes are text in a protocol field.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmoor::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The value of a hexadecimal digit of either case; -1 for any other character (or none, as -1).
constexpr int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number that `digits` writes in plain decimal: digits alone, at least one, within 64 bits (no
// sign, space or other character, which a library's number reader may pass over).
constexpr std::optional<std::uint64_t> decimal_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Whether every byte is visible ASCII, a space or a tab: a header value that is text, as opposed
// to one holding obs-text (bytes 0x80-0xFF) or control bytes.
constexpr bool is_field_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && equal_ignoring_case(text.substr(0, head.size()), head);
}

}  // namespace quillmoor::text
