// Any bytes as an answer: the head limits hold, the body never grows, and chunked de-framing gives
// the same body however the bytes arrive.
// Input: one byte choosing the method and the piece size, then the answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer_bytes.h"
#include "http/chunked.h"
#include "check.h"

using namespace quillmoor::http;

namespace {

// The first head of the input, up to and including its empty line; empty when incomplete.
std::string_view first_head(std::string_view answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : answer.substr(0, end + 4);
}

struct Dechunked {
  std::string body;
  ChunkDecoder::Status last = ChunkDecoder::Status::need_more;
};

// Feeds `bytes` in pieces of `piece` bytes, re-offering what the decoder left unconsumed.
Dechunked dechunk(std::string_view bytes, std::size_t piece) {
  Dechunked out;
  ChunkDecoder decoder;
  std::string pending;
  for (std::size_t offered = 0;;) {
    auto step = decoder.step(std::as_bytes(std::span(pending.data(), pending.size())));
    if (step.status == ChunkDecoder::Status::data) out.body.append(pending, step.data_offset, step.data_size);
    pending.erase(0, step.consumed);
    out.last = step.status;
    if (step.status == ChunkDecoder::Status::done || step.status == ChunkDecoder::Status::error) return out;
    if (step.status == ChunkDecoder::Status::need_more) {
      if (offered == bytes.size()) return out;
      std::size_t n = std::min(piece, bytes.size() - offered);
      pending.append(bytes.substr(offered, n));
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

  AnswerBytes got = read_answer_bytes(std::as_bytes(std::span(answer.data(), answer.size())), method);
  FUZZ_CHECK(got.body.size() <= answer.size());
  if (got.error.empty()) FUZZ_CHECK(got.fields <= 100);
  if (method == "HEAD") FUZZ_CHECK(got.body.empty());

  std::string_view head = first_head(answer);
  std::size_t lines = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    ++lines;
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t'))
      FUZZ_CHECK(!got.error.empty());  // obsolete line folding
  }
  // The status line and the empty line aside, every line is a field.
  if (lines > 100 + 2) FUZZ_CHECK(!got.error.empty());

  Dechunked whole = dechunk(answer, answer.size() + 1);
  Dechunked pieces = dechunk(answer, piece);
  FUZZ_CHECK(whole.body.size() <= answer.size());
  FUZZ_CHECK(whole.body == pieces.body);
  FUZZ_CHECK(whole.last == pieces.last);
  return 0;
}
