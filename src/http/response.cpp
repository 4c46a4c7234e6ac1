#include "http/response.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/request.h"
#include "text/ascii.h"
#include "url/shown.h"

namespace quillmoor::http {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

Piece error_piece(const Response::State& s, Failure failure, std::string cause) {
  Error error = error_at(s.url, failure, std::move(cause));
  error.proxy = s.proxy;
  return Piece{Piece::Kind::error, {}, std::move(error)};
}

Piece data_piece(Connection& c, std::size_t offset, std::size_t size) {
  return Piece{Piece::Kind::data, std::span<const std::byte>(c.buf.data() + offset, size), std::nullopt};
}

std::span<const std::byte> unused(const Connection& c) {
  return std::span<const std::byte>(c.buf).subspan(c.begin, c.end - c.begin);
}

// How the reader is told of a read that brought nothing: empty for a close.
std::string read_error(const boost::system::error_code& ec) {
  bool closed = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  return closed ? std::string() : ec.message();
}

// Makes room after the unused bytes, moving them to the front when the buffer is full.
void make_room(Connection& c) {
  if (c.begin == c.end) {
    c.begin = c.end = 0;
  } else if (c.end == c.buf.size() && c.begin > 0) {
    std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
  }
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

std::vector<std::byte> ReadBuffers::take() {
  if (!spare_.empty()) return std::exchange(spare_, {});
  return std::vector<std::byte>(piece_bytes);
}

void ReadBuffers::give_back(std::vector<std::byte>& buffer) {
  // One grown for a long head stays with its connection: pieces keep their usual size.
  if (buffer.size() != piece_bytes || !spare_.empty()) return;
  spare_ = std::move(buffer);
}

Connection::~Connection() {
  if (buffers) buffers->give_back(buf);
}

awaitable<Result<void>> read_head(Connection& c, AnswerReader& reader, const url::Url& url) {
  if (c.buf.empty()) c.buf = c.buffers ? c.buffers->take() : std::vector<std::byte>(piece_bytes);
  for (;;) {
    auto step = reader.step(unused(c));
    c.begin += step.consumed;
    if (step.status == AnswerReader::Status::head) co_return Result<void>();
    if (step.status == AnswerReader::Status::error)
      co_return error_at(url, Failure::head_malformed, std::move(step.error));
    make_room(c);
    // A head that does not fit grows the buffer, up to the largest head accepted.
    if (c.end == c.buf.size()) c.buf.resize(std::min(c.buf.size() * 2, max_head_bytes));
    auto [ec, n] = co_await c.stream->read_some(std::span(c.buf).subspan(c.end));
    if (ec || n == 0) co_return error_at(url, Failure::head_cut_short, reader.closed(read_error(ec)).error);
    c.end += n;
  }
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return state_->reader.head().status; }

const std::string& Response::reason() const { return state_->reader.head().reason; }

const std::string& Response::proxy() const { return state_->proxy; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto value = header_bytes(name);
  if (value && !text::is_field_text(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> Response::header_bytes(std::string_view name) const {
  for (const auto& h : state_->reader.head().headers)
    if (same_name(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

const url::Url& Response::url() const { return state_->url; }

awaitable<Piece> Response::read_piece() { return next_piece(*state_); }

awaitable<Piece> next_piece(Response::State& s) {
  if (s.finished) co_return Piece{};
  Connection& c = *s.conn;
  for (;;) {
    auto step = s.reader.step(unused(c));
    std::size_t base = c.begin;
    c.begin += step.consumed;
    switch (step.status) {
      case AnswerReader::Status::data:
        co_return data_piece(c, base + step.data_offset, step.data_size);
      case AnswerReader::Status::end:
        s.finished = true;
        co_return Piece{};
      case AnswerReader::Status::error:
        s.finished = true;
        co_return error_piece(s, Failure::body_malformed, std::move(step.error));
      case AnswerReader::Status::head:
      case AnswerReader::Status::need_more:
        break;
    }
    make_room(c);
    // Straight from the stream into the buffer, and never past a length-framed body's end.
    auto room = std::span(c.buf).subspan(c.end);
    room = room.first(static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), s.reader.wants())));
    auto [ec, n] = co_await fill(s, room);
    if (ec || n == 0) {
      s.finished = true;
      const std::string why = read_error(ec);
      auto last = s.reader.closed(why);
      if (last.status == AnswerReader::Status::end) co_return Piece{};
      co_return error_piece(s, why.empty() ? Failure::body_cut_short : Failure::body_unreadable, std::move(last.error));
    }
    c.end += n;
  }
}

std::unique_ptr<Connection> drain_for_reuse(Response::State& s) {
  // Only a body already received in full is skipped: waiting for more of a redirect's body could
  // stall on a server that never sends it, where a new connection would simply go on.
  if (!s.reader.head().keep_alive || s.finished) return nullptr;
  Connection& c = *s.conn;
  for (;;) {
    auto step = s.reader.step(unused(c));
    c.begin += step.consumed;
    if (step.status == AnswerReader::Status::end) break;
    if (step.status != AnswerReader::Status::data) return nullptr;
  }
  // Bytes beyond the answer would be taken for the next answer's head.
  if (c.begin != c.end) return nullptr;
  c.begin = c.end = 0;
  return std::move(s.conn);
}

}  // namespace quillmoor::http
