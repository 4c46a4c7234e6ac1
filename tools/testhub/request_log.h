#pragma once
// Append-only log of the requests a hub or proxy received, one flushed line each.

#include <cstdio>
#include <string>
#include <string_view>

namespace quillmoor::testhub {

class RequestLog {
 public:
  // Opens `file` for appending; an empty name logs nothing.
  explicit RequestLog(const std::string& file);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Writes `line` plus a line feed and flushes, so a test sees it at once.
  void write(std::string_view line);

 private:
  std::FILE* file_ = nullptr;
};

// `bytes` with backslash, CR, LF and other control bytes written visibly (\\, \r, \n, \xHH).
std::string escape_visibly(std::string_view bytes);

}  // namespace quillmoor::testhub
