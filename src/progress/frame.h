#pragma once
// One frame's bytes: clearing the rows the previous frame used, then the new line text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "progress/progress_line.h"

namespace quillmoor::progress {

// The bytes of one frame and the terminal rows it leaves the line occupying.
struct Frame {
  std::string bytes;
  unsigned rows = 0;
};

// Erases the `previous_rows` rows of the last frame, then writes `text` (absent for a clearing
// frame) padded with spaces to the terminal's width, unless it would need more rows than there are.
Frame compose_frame(unsigned previous_rows, std::optional<std::string_view> text, TerminalSize size);

}  // namespace quillmoor::progress
