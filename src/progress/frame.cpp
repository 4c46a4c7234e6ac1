#include "progress/frame.h"

#include <algorithm>

#include "text/display_width.h"

namespace quillmoor::progress {

Frame compose_frame(unsigned previous_rows, std::optional<std::string_view> text, TerminalSize size) {
  Frame frame;
  std::string& out = frame.bytes;
  std::string up = previous_rows >= 2 ? "\x1b[" + std::to_string(previous_rows - 1) + "A" : "";
  out += up;
  for (unsigned row = 0; row < previous_rows; ++row) {
    if (row > 0) out += "\x1b[1B";
    out += "\r\x1b[2K";
  }
  out += up;
  if (!text) return frame;

  std::size_t width = text::display_width(*text);
  std::size_t columns = size.columns;
  std::size_t rows = std::max<std::size_t>(1, (width + columns - 1) / columns);
  // A line taller than the terminal would scroll away the rows the next frame must clear.
  if (rows > size.rows) return frame;
  out += *text;
  if (width < columns) out.append(columns - width, ' ');
  frame.rows = static_cast<unsigned>(rows);
  return frame;
}

}  // namespace quillmoor::progress
