#pragma once
// Reads one HTTP/1.1 answer from its bytes, without I/O: the head (interim 1xx answers skipped),
// then the body with its framing removed. The client and the fuzz target both drive it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked.h"
#include "http/message.h"

namespace quillmoor::http {

// Largest answer head accepted, and most header fields in it.
inline constexpr std::size_t max_head_bytes = 417792;
inline constexpr std::size_t max_head_fields = 100;

enum class Framing { none, length, chunked, until_close };

// An answer head as parsed.
struct ParsedHead {
  unsigned status = 0;
  std::string reason;  // the status line's reason phrase, as received
  std::vector<Header> headers;
  Framing framing = Framing::none;
  std::uint64_t length = 0;  // Framing::length
  bool keep_alive = false;
};

class AnswerReader {
 public:
  enum class Status { need_more, head, data, end, error };
  struct Step {
    Status status = Status::need_more;
    std::size_t consumed = 0;     // bytes of the input used up (head and data included)
    std::size_t data_offset = 0;  // Status::data: where the body bytes start in the input
    std::size_t data_size = 0;
    std::string error;            // Status::error
  };
  // What wants() gives when any amount of input is welcome.
  static constexpr std::uint64_t any = std::numeric_limits<std::uint64_t>::max();

  // A reader of the answer to a request with `method` (a HEAD answer has no body).
  explicit AnswerReader(std::string_view method);

  // Reads from the start of `in`: the final head, one run of body bytes, the end, an error, or a
  // request for more input (the unconsumed bytes must be offered again, followed by new ones).
  // After the end or an error, the same again.
  Step step(std::span<const std::byte> in);

  // The input has ended, every byte of it offered: with `read_error` empty the peer closed the
  // connection, otherwise reading failed so. The end of a body framed by the close, or an error.
  Step closed(std::string_view read_error = {});

  // The most input the next step can use: the rest of a length-framed body, else `any`. Reading
  // no more than that keeps the next answer's bytes out of this one.
  std::uint64_t wants() const;

  // The final head, once step gave Status::head.
  const ParsedHead& head() const { return head_; }

  // True once a byte of the answer was offered.
  bool started() const { return started_; }

 private:
  enum class State { head, body, done, failed };
  Step head_step(std::span<const std::byte> in);
  Step fail(std::string why, std::size_t consumed = 0);

  bool head_request_;
  State state_ = State::head;
  bool started_ = false;
  std::size_t scanned_ = 0;  // head bytes already searched for the empty line
  ParsedHead head_;
  std::uint64_t remaining_ = 0;  // Framing::length
  ChunkDecoder chunks_;
  std::string error_;
};

}  // namespace quillmoor::http
