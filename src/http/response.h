#pragma once
// Answers on a connection: reading them into one reusable buffer and handing out the body pieces.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/answer_reader.h"
#include "http/client.h"
#include "http/stream.h"
#include "url/url.h"

namespace quillmoor::http {

// Size of a connection's read buffer and so the largest body piece.
inline constexpr std::size_t piece_bytes = 256 * 1024;

// One connection of a client, with the bytes read from it but not yet used.
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // hands the read buffer on to the next connection

  std::unique_ptr<Stream> stream;
  std::string key;              // where it leads: proxy and origin
  std::vector<std::byte> buf;   // read buffer, also the home of body pieces; taken at the first read
  std::size_t begin = 0;        // unused bytes are buf[begin, end)
  std::size_t end = 0;
  bool reused = false;          // already carried an earlier request
};

struct Response::State {
  State(std::unique_ptr<Connection> c, AnswerReader r, url::Url u)
      : conn(std::move(c)), reader(std::move(r)), url(std::move(u)) {}
  std::unique_ptr<Connection> conn;
  AnswerReader reader;          // past the head: the body's framing
  url::Url url;
  std::string proxy;            // shown form of the proxy it came through; empty: direct
  bool finished = false;        // end or error delivered
  boost::system::error_code pending;  // a read error met after bytes still to be handed out
};

// Reads from the connection until `reader` has the final head of the answer to `url`.
boost::asio::awaitable<Result<void>> read_head(Connection& conn, AnswerReader& reader, const url::Url& url);

// The next body piece of an answer.
boost::asio::awaitable<Piece> next_piece(Response::State& state);

// Skips the rest of a body that has fully arrived so its connection can carry another request;
// the connection when that worked, null otherwise.
std::unique_ptr<Connection> drain_for_reuse(Response::State& state);

}  // namespace quillmoor::http
