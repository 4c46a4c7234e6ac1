#pragma once
// The words every part of the HTTP client speaks: a header field, a piece of a body, and (from
// error.h) why a request failed and the result that carries it. Includes nothing of the client.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "http/error.h"

namespace quillmoor::http {

struct Header {
  std::string name;
  std::string value;
};

// One piece of a response body, in arrival order.
struct Piece {
  enum class Kind { data, end, error };
  Kind kind = Kind::end;
  std::span<const std::byte> data;  // Kind::data: valid until the next read on the response
  std::optional<Error> error;       // Kind::error
};

}  // namespace quillmoor::http
