#pragma once
// How many terminal columns a text takes.
#include <cstddef>
#include <string_view>

namespace quillmoor::text {

// Terminal columns a UTF-8 text takes: wide and fullwidth characters 2, control and zero-width
// characters 0, everything else 1 (ambiguous ones included); escape sequences count nothing.
std::size_t display_width(std::string_view utf8);

}  // namespace quillmoor::text
