#pragma once
// Answers on a connection: reading them into one reusable buffer and handing out the body pieces.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/answer_reader.h"
#include "http/message.h"
#include "http/stream.h"
#include "url/url.h"

namespace quillmoor::http {

// Size of a connection's read buffer and so the largest body piece.
inline constexpr std::size_t piece_bytes = 256 * 1024;

// An answer: status and head, and the body still on the connection it owns.
class Response {
 public:
  struct State;
  explicit Response(std::unique_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  // The status line's reason phrase, as received (any bytes).
  const std::string& reason() const;
  // First value of the named header (case-insensitive); none when absent or when the value holds
  // characters other than visible ASCII, space and tab.
  std::optional<std::string_view> header(std::string_view name) const;
  // First value of the named header as the bytes received, whatever they are; none only when absent.
  std::optional<std::string_view> header_bytes(std::string_view name) const;
  // Where the answer came from, after redirects.
  const url::Url& url() const;
  // The proxy that passed the answer on, as scheme://host:port; empty when it came direct.
  const std::string& proxy() const;

  // Next body piece. A HEAD answer ends at once. After end or error, further reads give end.
  boost::asio::awaitable<Piece> read_piece();

 private:
  std::unique_ptr<State> state_;
};

// The spare read buffer of a connector's connections: the run awaits one request at a time, so
// each connection takes the buffer the one before gave back instead of allocating and clearing
// 256 KiB afresh; a connection opened while another still holds it (a caller keeping two answers)
// gets its own.
class ReadBuffers {
 public:
  std::vector<std::byte> take();
  // Keeps `buffer` for the next connection, unless one is kept already or it grew for a long head.
  void give_back(std::vector<std::byte>& buffer);

 private:
  std::vector<std::byte> spare_;  // empty when there is none
};

// One connection of a client, with the bytes read from it but not yet used.
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // hands the read buffer back to `buffers`

  std::unique_ptr<Stream> stream;
  std::string key;              // where it leads: proxy and origin
  std::shared_ptr<ReadBuffers> buffers;  // where the read buffer comes from; none: a buffer of its own
  std::vector<std::byte> buf;   // read buffer, also the home of body pieces; taken at the first read
  std::size_t begin = 0;        // unused bytes are buf[begin, end)
  std::size_t end = 0;
  bool reused = false;          // already carried an earlier request
  bool waited = false;          // set up before its request came: the server may have closed it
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
