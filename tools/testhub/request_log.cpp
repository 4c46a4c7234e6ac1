/*
 * Appends lines to a C stdio file and turns control bytes into visible escapes, so that a caller
 * who escapes a request head first gets one log line for it despite the CRs and LFs inside.
 */
#include "request_log.h"

namespace quillmoor::testhub {

RequestLog::RequestLog(const std::string& file) {
  if (!file.empty()) file_ = std::fopen(file.c_str(), "a");
}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

void RequestLog::write(std::string_view line) {
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

std::string escape_visibly(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is doubled so that a literal \r in the input stays distinct from an escaped
    // carriage return.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace quillmoor::testhub
