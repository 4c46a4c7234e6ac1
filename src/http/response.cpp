#include "http/response.h"

#include <boost/asio/ssl/error.hpp>
// GCC sees boost::optional in the parser as maybe uninitialised in sanitizer builds; it is not.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and would warn about the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/request.h"

namespace quillmoor::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;

std::string_view as_text(const std::vector<std::byte>& buf, std::size_t begin, std::size_t end) {
  return {reinterpret_cast<const char*>(buf.data()) + begin, end - begin};
}

// Obsolete line folding is a refusal the parser would let through.
bool has_obs_fold(std::string_view head) {
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos; pos = head.find("\r\n", pos + 2)) {
    if (pos + 2 < head.size() && (head[pos + 2] == ' ' || head[pos + 2] == '\t')) return true;
  }
  return false;
}

// Beast's grammar checks for the head, with the fields kept here: its own field storage throws on
// values over 64 KiB, which a head within our limit may hold.
class HeadParser final : public beast::http::basic_parser<false> {
 public:
  ParsedHead head;
  bool too_many_fields = false;

 private:
  using error_code = boost::system::error_code;
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    head.status = static_cast<unsigned>(code);
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (head.headers.size() == max_head_fields) {
      too_many_fields = true;
      ec = beast::http::error::header_limit;
      return;
    }
    head.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

Piece error_piece(const Response::State& s, std::string cause) {
  return Piece{Piece::Kind::error, {}, Error{ErrorKind::body, std::string(s.url.href()), std::move(cause)}};
}

Piece data_piece(Connection& c, std::size_t offset, std::size_t size) {
  return Piece{Piece::Kind::data, std::span<const std::byte>(c.buf.data() + offset, size), std::nullopt};
}

bool is_truncation(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Reads at least one byte, then goes on while the stream has more at hand: a TLS stream gives
// one 16 KiB record per read, and bigger pieces cost the caller fewer writes.
awaitable<ReadResult> fill(Response::State& s, std::span<std::byte> into) {
  if (s.pending) {
    auto ec = std::exchange(s.pending, {});
    co_return ReadResult{ec, 0};
  }
  Stream& stream = *s.conn->stream;
  auto [ec, n] = co_await stream.read_some(into);
  if (ec || n == 0) co_return ReadResult{ec, n};
  while (n < into.size() && stream.ready()) {
    auto [more_ec, more] = co_await stream.read_some(into.subspan(n));
    if (more_ec || more == 0) {
      s.pending = more_ec ? more_ec : asio::error::eof;
      break;
    }
    n += more;
  }
  co_return ReadResult{{}, n};
}

}  // namespace

static ParsedHead rejected(std::string why) {
  ParsedHead head;
  head.error = std::move(why);
  return head;
}

ParsedHead parse_head(std::string_view head, std::string_view method) {
  if (has_obs_fold(head)) return rejected("obsolete line folding in answer head");
  HeadParser parser;
  parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  parser.body_limit(boost::none);
  parser.eager(false);
  parser.skip(method == "HEAD");
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (parser.too_many_fields) return rejected("too many header fields in answer");
  if (ec || !parser.is_header_done())
    return rejected("malformed answer head: " + (ec ? ec.message() : std::string("incomplete")));
  ParsedHead out = std::move(parser.head);
  out.keep_alive = parser.keep_alive();
  if (parser.is_done()) {
    out.framing = Framing::none;
  } else if (parser.chunked()) {
    out.framing = Framing::chunked;
  } else if (auto length = parser.content_length()) {
    out.framing = Framing::length;
    out.length = *length;
  } else {
    out.framing = Framing::until_close;
    out.keep_alive = false;
  }
  return out;
}

awaitable<HeadResult> read_head(std::unique_ptr<Connection> conn, const url::Url& url, std::string_view method) {
  Connection& c = *conn;
  if (c.buf.size() < piece_bytes) c.buf.resize(piece_bytes);
  bool received = c.end > c.begin;
  std::size_t scanned = c.begin;
  for (;;) {
    std::string_view pending = as_text(c.buf, c.begin, c.end);
    // An HTTP/0.9 answer has no status line: its first bytes are already body.
    std::string_view prefix = pending.substr(0, 5);
    if (prefix != std::string_view("HTTP/").substr(0, prefix.size()))
      co_return HeadResult{nullptr, "answer without an HTTP/1.x status line", false};
    std::size_t from = std::max(scanned, c.begin + 3) - 3;
    auto found = as_text(c.buf, 0, c.end).find("\r\n\r\n", from);
    if (found != std::string_view::npos) {
      std::size_t head_end = found + 4;
      if (head_end - c.begin > max_head_bytes) co_return HeadResult{nullptr, "answer head too large", false};
      ParsedHead head = parse_head(as_text(c.buf, c.begin, head_end), method);
      if (!head.error.empty()) co_return HeadResult{nullptr, head.error, false};
      c.begin = head_end;
      scanned = head_end;
      if (head.status >= 100 && head.status < 200) continue;  // interim answer: the real one follows
      auto state = std::make_unique<Response::State>();
      state->head = std::move(head);
      state->url = url;
      state->remaining = state->head.length;
      state->conn = std::move(conn);
      co_return HeadResult{std::move(state), {}, false};
    }
    scanned = c.end;
    if (c.end - c.begin >= max_head_bytes) co_return HeadResult{nullptr, "answer head too large", false};
    if (c.end == c.buf.size()) {
      if (c.begin > 0) {
        std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
        scanned -= c.begin;
        c.end -= c.begin;
        c.begin = 0;
      } else {
        c.buf.resize(std::min(c.buf.size() * 2, max_head_bytes));
      }
    }
    auto [ec, n] = co_await c.stream->read_some(std::span(c.buf).subspan(c.end));
    if (ec || n == 0) {
      std::string cause = is_truncation(ec) || n == 0 ? "connection closed before a complete answer head"
                                                      : "reading the answer failed: " + ec.message();
      co_return HeadResult{nullptr, cause, !received};
    }
    received = true;
    c.end += n;
  }
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return state_->head.status; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : state_->head.headers) {
    if (!same_name(h.name, name)) continue;
    bool text = std::all_of(h.value.begin(), h.value.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
    if (!text) return std::nullopt;
    return std::string_view(h.value);
  }
  return std::nullopt;
}

const url::Url& Response::url() const { return state_->url; }

awaitable<Piece> Response::read_piece() { return next_piece(*state_); }

awaitable<Piece> next_piece(Response::State& s) {
  if (s.finished) co_return Piece{};
  Connection& c = *s.conn;
  switch (s.head.framing) {
    case Framing::none:
      s.finished = s.clean_end = true;
      co_return Piece{};
    case Framing::length: {
      if (s.remaining == 0) {
        s.finished = s.clean_end = true;
        co_return Piece{};
      }
      if (c.begin < c.end) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.end - c.begin, s.remaining));
        c.begin += n;
        s.remaining -= n;
        co_return data_piece(c, c.begin - n, n);
      }
      // Straight from the stream into the buffer, never past the body's end.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(c.buf.size(), s.remaining));
      auto [ec, n] = co_await fill(s, std::span(c.buf).first(want));
      c.begin = c.end = 0;
      if (ec || n == 0) {
        s.finished = true;
        co_return error_piece(s, "connection closed before the end of the body (" + std::to_string(s.remaining) +
                                     " bytes missing)" + (is_truncation(ec) || !ec ? "" : ": " + ec.message()));
      }
      s.remaining -= n;
      co_return data_piece(c, 0, n);
    }
    case Framing::until_close: {
      if (c.begin < c.end) {
        std::size_t from = c.begin;
        c.begin = c.end;
        co_return data_piece(c, from, c.end - from);
      }
      auto [ec, n] = co_await fill(s, std::span(c.buf));
      c.begin = c.end = 0;
      if (n > 0) co_return data_piece(c, 0, n);
      s.finished = true;
      // Servers that frame by closing often skip TLS close_notify; the close is the end either way.
      if (!ec || is_truncation(ec)) co_return Piece{};
      co_return error_piece(s, "reading the body failed: " + ec.message());
    }
    case Framing::chunked:
      for (;;) {
        auto step = s.chunks.step(std::span<const std::byte>(c.buf).subspan(c.begin, c.end - c.begin));
        std::size_t base = c.begin;
        c.begin += step.consumed;
        switch (step.status) {
          case ChunkDecoder::Status::data:
            co_return data_piece(c, base + step.data_offset, step.data_size);
          case ChunkDecoder::Status::done:
            s.finished = s.clean_end = true;
            co_return Piece{};
          case ChunkDecoder::Status::error:
            s.finished = true;
            co_return error_piece(s, "malformed chunked body: " + step.error);
          case ChunkDecoder::Status::need_more:
            break;
        }
        if (c.begin == c.end) {
          c.begin = c.end = 0;
        } else if (c.end == c.buf.size()) {
          std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
          c.end -= c.begin;
          c.begin = 0;
        }
        auto [ec, n] = co_await fill(s, std::span(c.buf).subspan(c.end));
        if (ec || n == 0) {
          s.finished = true;
          co_return error_piece(s, "connection closed before the last chunk" +
                                       (is_truncation(ec) || !ec ? std::string() : ": " + ec.message()));
        }
        c.end += n;
      }
  }
  co_return Piece{};
}

awaitable<Result<void>> Response::read_all(std::string& body) {
  for (;;) {
    Piece piece = co_await read_piece();
    switch (piece.kind) {
      case Piece::Kind::data:
        body.append(reinterpret_cast<const char*>(piece.data.data()), piece.data.size());
        break;
      case Piece::Kind::end:
        co_return Result<void>();
      case Piece::Kind::error:
        co_return *piece.error;
    }
  }
}

awaitable<std::unique_ptr<Connection>> drain_for_reuse(Response::State& s) {
  // Only a body already received in full is skipped: waiting for more of a redirect's body could
  // stall on a server that never sends it, where a new connection would simply go on.
  if (!s.head.keep_alive || s.finished) co_return nullptr;
  Connection& c = *s.conn;
  switch (s.head.framing) {
    case Framing::none:
      break;
    case Framing::length:
      if (c.end - c.begin < s.remaining) co_return nullptr;
      c.begin += static_cast<std::size_t>(s.remaining);
      break;
    case Framing::chunked:
      for (;;) {
        auto step = s.chunks.step(std::span<const std::byte>(c.buf).subspan(c.begin, c.end - c.begin));
        c.begin += step.consumed;
        if (step.status == ChunkDecoder::Status::done) break;
        if (step.status != ChunkDecoder::Status::data) co_return nullptr;
      }
      break;
    case Framing::until_close:
      co_return nullptr;
  }
  // Bytes beyond the answer would be taken for the next answer's head.
  if (c.begin != c.end) co_return nullptr;
  c.begin = c.end = 0;
  co_return std::move(s.conn);
}

}  // namespace quillmoor::http
