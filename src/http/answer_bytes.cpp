/*
 * Turns an answer held in memory into its status, field count and unframed body in one pass. A
 * loop strips heads off the front of the text until a final one is found, then that head's framing
 * decides how the remaining bytes become the body. A rejected head returns early with only the
 * error set, while a body cut short keeps what arrived and leaves complete false.
 */
#include "http/answer_bytes.h"

#include <algorithm>

#include "http/chunked.h"
#include "http/response.h"

namespace quillmoor::http {

AnswerBytes read_answer_bytes(std::span<const std::byte> bytes, std::string_view method) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  AnswerBytes out;
  ParsedHead head;
  for (;;) {
    // Compares only as many bytes as there are, so "HT" passes here and is then reported as an
    // incomplete head.
    if (!text.starts_with(std::string_view("HTTP/").substr(0, std::min<std::size_t>(text.size(), 5)))) {
      out.error = "answer without an HTTP/1.x status line";
      return out;
    }
    std::size_t found = text.find("\r\n\r\n");
    if (found == std::string_view::npos || found + 4 > max_head_bytes) {
      out.error = found == std::string_view::npos ? "incomplete answer head" : "answer head too large";
      return out;
    }
    head = parse_head(text.substr(0, found + 4), method);
    if (!head.error.empty()) {
      out.error = head.error;
      return out;
    }
    text.remove_prefix(found + 4);
    if (head.status < 100 || head.status >= 200) break;
  }
  out.status = head.status;
  out.fields = head.headers.size();
  switch (head.framing) {
    case Framing::none:
      out.complete = true;
      break;
    case Framing::length: {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), head.length));
      out.body.assign(text.substr(0, n));
      // Ten declared bytes with four present give a four-byte body that is not complete, without
      // an error; bytes past the length are ignored.
      out.complete = n == head.length;
      break;
    }
    case Framing::until_close:
      out.body.assign(text);
      out.complete = true;
      break;
    case Framing::chunked: {
      ChunkDecoder chunks;
      auto rest = std::as_bytes(std::span(text.data(), text.size()));
      for (;;) {
        auto step = chunks.step(rest);
        // The offset counts from the start of this step's input, so the copy must come before text
        // and rest both drop the consumed bytes.
        if (step.status == ChunkDecoder::Status::data)
          out.body.append(text.substr(step.data_offset, step.data_size));
        rest = rest.subspan(step.consumed);
        text.remove_prefix(step.consumed);
        if (step.status == ChunkDecoder::Status::done) {
          out.complete = true;
          break;
        }
        if (step.status == ChunkDecoder::Status::error) {
          out.error = "malformed chunked body: " + step.error;
          break;
        }
        if (step.status == ChunkDecoder::Status::need_more) break;  // the input ends mid-body
      }
      break;
    }
  }
  return out;
}

}  // namespace quillmoor::http
