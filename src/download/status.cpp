#include "download/status.h"

#include <cstdio>
#include <string>

namespace quillmoor::download {

void print_line(std::string_view text) {
  // One write per line, flushed at once: a killed process keeps every line it announced, and
  // the line reaches the terminal before the next progress frame on standard error.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_note(std::string_view text) {
  std::string line = "quillmoor: ";
  line.append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillmoor::download
