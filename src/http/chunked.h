#pragma once
// Removes HTTP/1.1 chunked framing from a body as its bytes arrive.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillmoor::http {

class ChunkDecoder {
 public:
  enum class Status { data, need_more, done, error };
  struct Step {
    Status status = Status::need_more;
    std::size_t consumed = 0;     // bytes of the input used up (data included)
    std::size_t data_offset = 0;  // Status::data: where the body bytes start in the input
    std::size_t data_size = 0;
    std::string error;            // Status::error
  };

  // Decodes from the start of `in`: one run of body bytes, the end, an error, or a request for
  // more input (the unconsumed bytes must be offered again, followed by new ones).
  Step step(std::span<const std::byte> in);

 private:
  enum class State { size_line, data, data_end, trailer, done };
  State state_ = State::size_line;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace quillmoor::http
