#include "http/chunked.h"

#include <string_view>

#include "text/ascii.h"

namespace quillmoor::http {

namespace {

// Chunk-size lines and trailers of any honest server are short; a peer sending an endless line
// must not make us buffer without bound.
constexpr std::size_t max_line = 4096;
constexpr std::size_t max_trailer = 65536;

}  // namespace

ChunkDecoder::Step ChunkDecoder::step(std::span<const std::byte> in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  Step out;
  std::size_t pos = 0;
  auto fail = [&](const char* why) {
    out.status = Status::error;
    out.error = why;
    out.consumed = pos;
    return out;
  };
  for (;;) {
    switch (state_) {
      case State::done:
        out.status = Status::done;
        out.consumed = pos;
        return out;
      case State::size_line: {
        auto eol = text.find("\r\n", pos);
        if (eol == std::string_view::npos) {
          if (text.size() - pos > max_line) return fail("chunk size line too long");
          out.consumed = pos;
          return out;
        }
        if (eol - pos > max_line) return fail("chunk size line too long");
        std::string_view line = text.substr(pos, eol - pos);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < line.size() && text::hex_digit_value(line[digits]) >= 0) {
          if (size >> 60) return fail("chunk size too large");
          size = size * 16 + static_cast<std::uint64_t>(text::hex_digit_value(line[digits]));
          ++digits;
        }
        if (digits == 0) return fail("invalid chunk size");
        std::string_view rest = line.substr(digits);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() != ';') return fail("invalid chunk size");
        for (char c : rest) {
          if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return fail("invalid chunk extension");
        }
        pos = eol + 2;
        remaining_ = size;
        state_ = size == 0 ? State::trailer : State::data;
        break;
      }
      case State::data: {
        if (pos == text.size()) {
          out.consumed = pos;
          return out;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, text.size() - pos));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::data_end;
        out.status = Status::data;
        out.data_offset = pos;
        out.data_size = n;
        out.consumed = pos + n;
        return out;
      }
      case State::data_end:
        if (text.size() - pos < 2) {
          if (text.size() > pos && text[pos] != '\r') return fail("missing CRLF after chunk data");
          out.consumed = pos;
          return out;
        }
        if (text.substr(pos, 2) != "\r\n") return fail("missing CRLF after chunk data");
        pos += 2;
        state_ = State::size_line;
        break;
      case State::trailer: {
        auto eol = text.find("\r\n", pos);
        if (eol == std::string_view::npos) {
          if (trailer_bytes_ + (text.size() - pos) > max_trailer) return fail("chunked trailer too long");
          out.consumed = pos;
          return out;
        }
        trailer_bytes_ += eol - pos + 2;
        if (trailer_bytes_ > max_trailer) return fail("chunked trailer too long");
        bool empty = eol == pos;
        pos = eol + 2;
        if (empty) state_ = State::done;
        break;
      }
    }
  }
}

}  // namespace quillmoor::http
