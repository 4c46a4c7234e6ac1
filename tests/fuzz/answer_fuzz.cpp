// Any bytes as an answer to the client's own reader: the head limits hold, the body never grows,
// and the answer read is the same however its bytes arrive.
// Input: one byte choosing the method and the piece size, then the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer_reader.h"
#include "http/chunked.h"
#include "support/fuzz_check.h"
#include "text/ascii.h"

using namespace quillmoor::http;

namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The first head of the input, up to and including its empty line; empty when incomplete.
std::string_view first_head(std::string_view answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : answer.substr(0, end + 4);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Read {
  bool has_head = false;
  ParsedHead head;
  std::string body;
  AnswerReader::Status last = AnswerReader::Status::need_more;  // end or error
  std::string error;
};

// Reads the answer as the client does: pieces of at most `piece` bytes and never more than the
// reader wants, the unconsumed bytes offered again, and the close after the last byte.
Read read(std::string_view answer, std::string_view method, std::size_t piece) {
  Read out;
  AnswerReader reader(method);
  std::string pending;
  std::size_t offered = 0;
  for (;;) {
    auto step = reader.step(bytes(pending));
    FUZZ_CHECK(step.consumed <= pending.size());
    if (step.status == AnswerReader::Status::data) {
      FUZZ_CHECK(out.has_head);
      FUZZ_CHECK(step.data_size > 0 && step.data_offset + step.data_size <= step.consumed);
      out.body.append(pending, step.data_offset, step.data_size);
    }
    if (step.status == AnswerReader::Status::head) {
      FUZZ_CHECK(!out.has_head);
      out.has_head = true;
      out.head = reader.head();
    }
    pending.erase(0, step.consumed);
    if (step.status == AnswerReader::Status::need_more) {
      std::uint64_t n = std::min<std::uint64_t>({piece, answer.size() - offered, reader.wants()});
      if (n == 0) step = reader.closed();
      pending.append(answer.substr(offered, static_cast<std::size_t>(n)));
      offered += static_cast<std::size_t>(n);
    }
    if (step.status == AnswerReader::Status::end || step.status == AnswerReader::Status::error) {
      out.last = step.status;
      out.error = step.error;
      FUZZ_CHECK(reader.step(bytes(pending)).status == step.status);  // the outcome stays
      return out;
    }
  }
}

struct Dechunked {
  std::string body;
  ChunkDecoder::Status last = ChunkDecoder::Status::need_more;
};

// Feeds `bytes` in pieces of `piece` bytes, re-offering what the decoder left unconsumed.
Dechunked dechunk(std::string_view input, std::size_t piece) {
  Dechunked out;
  ChunkDecoder decoder;
  std::string pending;
  for (std::size_t offered = 0;;) {
    auto step = decoder.step(bytes(pending));
    if (step.status == ChunkDecoder::Status::data) out.body.append(pending, step.data_offset, step.data_size);
    pending.erase(0, step.consumed);
    out.last = step.status;
    if (step.status == ChunkDecoder::Status::done || step.status == ChunkDecoder::Status::error) return out;
    if (step.status == ChunkDecoder::Status::need_more) {
      if (offered == input.size()) return out;
      std::size_t n = std::min(piece, input.size() - offered);
      pending.append(input.substr(offered, n));
      offered += n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view method = data[0] & 1 ? "HEAD" : "GET";
  std::size_t piece = (data[0] >> 1) + 1;
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  Read got = read(answer, method, answer.size() + 1);
  bool failed = got.last == AnswerReader::Status::error;
  FUZZ_CHECK(got.body.size() <= answer.size());
  if (got.has_head) {
    FUZZ_CHECK(got.head.headers.size() <= 100);
    FUZZ_CHECK(got.head.status < 100 || got.head.status >= 200);
    if (got.head.framing == Framing::length) FUZZ_CHECK(got.body.size() <= got.head.length);
  } else {
    FUZZ_CHECK(failed && got.body.empty());
  }
  if (method == "HEAD") FUZZ_CHECK(got.body.empty() && (!got.has_head || !failed));

  std::string_view head = first_head(answer);
  std::size_t lines = 0;
  for (std::size_t at = head.find("\r\n"), from = 0; at != std::string_view::npos; from = at + 2, at = head.find("\r\n", from)) {
    ++lines;
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) FUZZ_CHECK(failed);  // obsolete line folding
    std::string_view line = head.substr(from, at - from);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && quillmoor::text::equal_ignoring_case(line.substr(0, colon), "transfer-encoding") &&
        !quillmoor::text::equal_ignoring_case(trimmed(line.substr(colon + 1)), "chunked"))
      FUZZ_CHECK(failed);  // a coding the client cannot undo
  }
  // The status line and the empty line aside, every line is a field.
  if (lines > 100 + 2) FUZZ_CHECK(failed);

  Read sliced = read(answer, method, piece);
  FUZZ_CHECK(sliced.has_head == got.has_head);
  FUZZ_CHECK(sliced.head.status == got.head.status && sliced.head.headers.size() == got.head.headers.size());
  FUZZ_CHECK(sliced.body == got.body);
  FUZZ_CHECK(sliced.last == got.last && sliced.error == got.error);

  Dechunked whole = dechunk(answer, answer.size() + 1);
  Dechunked pieces = dechunk(answer, piece);
  FUZZ_CHECK(whole.body.size() <= answer.size());
  FUZZ_CHECK(whole.body == pieces.body);
  FUZZ_CHECK(whole.last == pieces.last);
  return 0;
}
