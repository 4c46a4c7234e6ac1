#pragma once
// Answers on a connection: strict head parsing and body de-framing into one reusable buffer.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked.h"
#include "http/client.h"
#include "http/stream.h"
#include "url/url.h"

namespace quillmoor::http {

// One connection of a client, with the bytes read from it but not yet used.
struct Connection {
  std::unique_ptr<Stream> stream;
  std::string key;              // where it leads: proxy and origin
  std::vector<std::byte> buf;   // read buffer, also the home of body pieces
  std::size_t begin = 0;        // unused bytes are buf[begin, end)
  std::size_t end = 0;
  bool reused = false;          // already carried an earlier request
};

enum class Framing { none, length, chunked, until_close };

// An answer head as parsed.
struct ParsedHead {
  unsigned status = 0;
  std::vector<Header> headers;
  Framing framing = Framing::none;
  std::uint64_t length = 0;  // Framing::length
  bool keep_alive = false;
  std::string error;         // set when the head is rejected
};

// Largest answer head accepted, and most header fields in it.
inline constexpr std::size_t max_head_bytes = 417792;
inline constexpr std::size_t max_head_fields = 100;
// Size of a connection's read buffer and so the largest body piece.
inline constexpr std::size_t piece_bytes = 256 * 1024;

// Parses one complete head (status line to the empty line) of an answer to `method`.
ParsedHead parse_head(std::string_view head, std::string_view method);

struct Response::State {
  std::unique_ptr<Connection> conn;
  ParsedHead head;
  url::Url url;
  std::uint64_t remaining = 0;  // Framing::length
  ChunkDecoder chunks;
  bool finished = false;        // end or error delivered
  bool clean_end = false;       // the body ended as framed
  boost::system::error_code pending;  // a read error met after bytes still to be handed out
};

struct HeadResult {
  std::unique_ptr<Response::State> state;  // set on success
  std::string error;
  bool nothing_received = false;  // the connection closed before a single byte of answer
};

// Reads the answer head from the connection, skipping 1xx answers.
boost::asio::awaitable<HeadResult> read_head(std::unique_ptr<Connection> conn, const url::Url& url,
                                             std::string_view method);

// The next body piece of an answer.
boost::asio::awaitable<Piece> next_piece(Response::State& state);

// Skips the rest of a body that has fully arrived so its connection can carry another request;
// the connection when that worked, null otherwise.
boost::asio::awaitable<std::unique_ptr<Connection>> drain_for_reuse(Response::State& state);

}  // namespace quillmoor::http
