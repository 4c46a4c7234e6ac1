#pragma once
// A whole answer held in memory: its head parsed and its body de-framed as the client would.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quillmoor::http {

struct AnswerBytes {
  std::string error;         // set when the head is rejected or the body framing is broken
  unsigned status = 0;
  std::size_t fields = 0;    // header fields in the final head
  std::string body;          // the body bytes present in the input, framing removed
  bool complete = false;     // the body ended as framed within the input
};

// Parses the answer to `method` in `bytes` (1xx answers skipped) and de-frames its body.
AnswerBytes read_answer_bytes(std::span<const std::byte> bytes, std::string_view method);

}  // namespace quillmoor::http
