#pragma once
// Bytes as hex pairs, so a mismatch in a failure message shows every byte.
#include <cstdio>
#include <string>
#include <string_view>

namespace quillmoor::testing {

// "E2 82 AC " for the bytes E2 82 AC.
inline std::string hex(std::string_view bytes) {
  std::string out;
  char cell[4];
  for (const char b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", static_cast<unsigned char>(b));
    out += cell;
  }
  return out;
}

}  // namespace quillmoor::testing
