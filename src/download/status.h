#pragma once
// Status lines on standard output.
#include <string_view>

namespace quillmoor::download {

// Writes `text` and a line feed to standard output and flushes at once.
void print_line(std::string_view text);

}  // namespace quillmoor::download
