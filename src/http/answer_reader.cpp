#include "http/answer_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/system/result.hpp>
// GCC sees boost::optional in the parser as maybe uninitialised in sanitizer builds; it is not.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and would warn about the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace quillmoor::http {

namespace {

namespace beast = boost::beast;

// Obsolete line folding is a refusal the parser would let through.
bool has_obs_fold(std::string_view head) {
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos; pos = head.find("\r\n", pos + 2)) {
    if (pos + 2 < head.size() && (head[pos + 2] == ' ' || head[pos + 2] == '\t')) return true;
  }
  return false;
}

// Some servers label a plain body "Transfer-Encoding: identity", a coding that names none. Such a
// head alone is read as without the field (the parser would refuse it beside a Content-Length);
// the field together with another Transfer-Encoding, or any other coding, is still refused.
std::optional<std::string> without_lone_identity(std::string_view head) {
  constexpr std::string_view name = "transfer-encoding:";
  std::size_t fields = 0, start = 0, end = 0;
  std::string_view value;
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    if (next == std::string_view::npos) break;
    const std::string_view line = head.substr(pos + 2, next - pos - 2);
    if (line.size() >= name.size() && beast::iequals(line.substr(0, name.size()), name)) {
      ++fields;
      start = pos + 2;
      end = next + 2;
      value = line.substr(name.size());
    }
    pos = next;
  }
  const std::size_t first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t");
  if (fields != 1 || first == std::string_view::npos) return std::nullopt;
  if (!beast::iequals(value.substr(first, last - first + 1), "identity")) return std::nullopt;
  std::string out(head.substr(0, start));
  out += head.substr(end);
  return out;
}

// Beast's grammar checks for the head, with the fields kept here: its own field storage throws on
// values over 64 KiB, which a head within our limit may hold.
class HeadParser final : public beast::http::basic_parser<false> {
 public:
  ParsedHead head;
  bool too_many_fields = false;
  bool other_coding = false;

 private:
  using error_code = boost::system::error_code;
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
    head.status = static_cast<unsigned>(code);
    head.reason.assign(reason.data(), reason.size());
  }
  void on_field_impl(beast::http::field field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (head.headers.size() == max_head_fields) {
      too_many_fields = true;
      ec = beast::http::error::header_limit;
      return;
    }
    // The parser would de-chunk "gzip, chunked" and hand over the gzip bytes as the body, and
    // read any other coding as a body ending at the close: neither is what the server sent.
    if (field == beast::http::field::transfer_encoding && !beast::iequals(value, "chunked")) {
      other_coding = true;
      ec = beast::http::error::bad_transfer_encoding;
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

// One complete head (status line to the empty line), or why it is refused.
boost::system::result<ParsedHead, std::string> parse_head(std::string_view text, bool head_request) {
  if (has_obs_fold(text)) return std::string("obsolete line folding in answer head");
  const std::optional<std::string> plain = without_lone_identity(text);
  if (plain) text = *plain;
  HeadParser parser;
  parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  parser.body_limit(boost::none);
  parser.eager(false);
  parser.skip(head_request);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (parser.too_many_fields) return std::string("too many header fields in answer");
  if (parser.other_coding) return std::string("transfer coding other than chunked in answer");
  if (ec || !parser.is_header_done())
    return "malformed answer head: " + (ec ? ec.message() : std::string("incomplete"));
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

AnswerReader::Step data_step(std::size_t offset, std::size_t size, std::size_t consumed) {
  AnswerReader::Step out;
  out.status = AnswerReader::Status::data;
  out.data_offset = offset;
  out.data_size = size;
  out.consumed = consumed;
  return out;
}

AnswerReader::Step plain_step(AnswerReader::Status status, std::size_t consumed = 0) {
  AnswerReader::Step out;
  out.status = status;
  out.consumed = consumed;
  return out;
}

}  // namespace

AnswerReader::AnswerReader(std::string_view method) : head_request_(method == "HEAD") {}

AnswerReader::Step AnswerReader::fail(std::string why, std::size_t consumed) {
  state_ = State::failed;
  error_ = why;
  Step out = plain_step(Status::error, consumed);
  out.error = std::move(why);
  return out;
}

AnswerReader::Step AnswerReader::step(std::span<const std::byte> in) {
  if (!in.empty()) started_ = true;
  switch (state_) {
    case State::head:
      return head_step(in);
    case State::done:
      return plain_step(Status::end);
    case State::failed:
      return fail(error_);
    case State::body:
      break;
  }
  switch (head_.framing) {
    case Framing::none:
      break;
    case Framing::length: {
      if (remaining_ == 0) break;
      if (in.empty()) return plain_step(Status::need_more);
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), remaining_));
      remaining_ -= n;
      return data_step(0, n, n);
    }
    case Framing::until_close:
      if (in.empty()) return plain_step(Status::need_more);
      return data_step(0, in.size(), in.size());
    case Framing::chunked: {
      auto chunk = chunks_.step(in);
      switch (chunk.status) {
        case ChunkDecoder::Status::data:
          return data_step(chunk.data_offset, chunk.data_size, chunk.consumed);
        case ChunkDecoder::Status::need_more:
          return plain_step(Status::need_more, chunk.consumed);
        case ChunkDecoder::Status::error:
          return fail("malformed chunked body: " + chunk.error, chunk.consumed);
        case ChunkDecoder::Status::done:
          state_ = State::done;
          return plain_step(Status::end, chunk.consumed);
      }
    }
  }
  state_ = State::done;
  return plain_step(Status::end);
}

AnswerReader::Step AnswerReader::head_step(std::span<const std::byte> in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  std::size_t start = 0;  // where the head being read begins, after interim answers
  for (;;) {
    std::string_view pending = text.substr(start);
    // An HTTP/0.9 answer has no status line: its first bytes are already body.
    std::string_view prefix = pending.substr(0, 5);
    if (prefix != std::string_view("HTTP/").substr(0, prefix.size()))
      return fail("answer without an HTTP/1.x status line", start);
    // The empty line may straddle what was scanned before and what is new.
    std::size_t found = pending.find("\r\n\r\n", std::max<std::size_t>(scanned_, 3) - 3);
    if (found == std::string_view::npos) {
      if (pending.size() >= max_head_bytes) return fail("answer head too large", start);
      scanned_ = pending.size();
      return plain_step(Status::need_more, start);
    }
    std::size_t head_end = found + 4;
    if (head_end > max_head_bytes) return fail("answer head too large", start);
    auto parsed = parse_head(pending.substr(0, head_end), head_request_);
    if (!parsed) return fail(parsed.error(), start);
    start += head_end;
    scanned_ = 0;
    if (parsed->status >= 100 && parsed->status < 200) continue;  // interim answer: the real one follows
    head_ = std::move(*parsed);
    remaining_ = head_.length;
    state_ = State::body;
    return plain_step(Status::head, start);
  }
}

AnswerReader::Step AnswerReader::closed(std::string_view read_error) {
  std::string detail = read_error.empty() ? std::string() : ": " + std::string(read_error);
  switch (state_) {
    case State::done:
      return plain_step(Status::end);
    case State::failed:
      return fail(error_);
    case State::head:
      return fail(read_error.empty() ? std::string("connection closed before a complete answer head")
                                     : "reading the answer failed" + detail);
    case State::body:
      break;
  }
  switch (head_.framing) {
    case Framing::none:
      break;
    case Framing::length:
      if (remaining_ == 0) break;
      return fail("connection closed before the end of the body (" + std::to_string(remaining_) + " bytes missing)" +
                  detail);
    case Framing::until_close:
      // Servers that frame by closing often skip TLS close_notify; the close is the end either way.
      if (read_error.empty()) break;
      return fail("reading the body failed" + detail);
    case Framing::chunked:
      return fail("connection closed before the last chunk" + detail);
  }
  state_ = State::done;
  return plain_step(Status::end);
}

std::uint64_t AnswerReader::wants() const {
  switch (state_) {
    case State::head:
      return any;
    case State::body:
      return head_.framing == Framing::length ? remaining_ : any;
    case State::done:
    case State::failed:
      break;
  }
  return 0;
}

}  // namespace quillmoor::http
