#pragma once
// Status lines on standard output, and notes for the user on standard error.
#include <string_view>

namespace quillmoor::download {

// Writes `text` and a line feed to standard output and flushes at once.
void print_line(std::string_view text);

// Writes "quillmoor: ", `text` and a line feed to standard error.
void print_note(std::string_view text);

}  // namespace quillmoor::download
