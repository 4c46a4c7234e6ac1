// Answer heads under the limits and body de-framing: the reader on its own, fed in slices, and
// the client against scripted loopback servers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "http/answer_reader.h"
#include "http/chunked.h"
#include "http/response.h"
#include "support/fetch.h"
#include "support/script_server.h"

namespace quillmoor::http::testing {
namespace {

std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "x-f" + std::to_string(i) + ": v\r\n";
  return out;
}

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

struct ReadAnswer {
  unsigned status = 0;  // 0 without a head
  std::string body;
  std::string error;    // empty when the answer ended as framed
};

// Reads as a connection delivers: `slice` bytes at a time but never more than the reader wants,
// the unconsumed bytes offered again; the close, or the read error `read_error`, follows the last
// byte.
ReadAnswer read_answer(std::string_view answer, std::string_view method, std::size_t slice,
                       std::string_view read_error) {
  AnswerReader reader(method);
  ReadAnswer out;
  std::string pending;
  std::size_t fed = 0;
  for (;;) {
    auto step = reader.step(bytes(pending));
    if (step.status == AnswerReader::Status::head) out.status = reader.head().status;
    if (step.status == AnswerReader::Status::data) out.body.append(pending, step.data_offset, step.data_size);
    pending.erase(0, step.consumed);
    if (step.status == AnswerReader::Status::need_more) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>({slice, answer.size() - fed, reader.wants()}));
      if (n == 0) step = reader.closed(read_error);
      pending.append(answer.substr(fed, n));
      fed += n;
    }
    if (step.status == AnswerReader::Status::end) return out;
    if (step.status == AnswerReader::Status::error) {
      out.error = step.error;
      return out;
    }
  }
}

TEST(AnswerHead, Limits) {
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
    // The reader's own refusal, also when the whole reply reaches it in one read: the client's
    // buffer never holds more than the limit, a reader fed otherwise (the fuzz target) may.
    std::string refusal = "";
  } cases[] = {
      {"100 fields", "HTTP/1.1 200 OK\r\n" + fields(99) + "content-length: 0\r\n\r\n", true},
      {"101 fields", "HTTP/1.1 200 OK\r\n" + fields(100) + "content-length: 0\r\n\r\n", false},
      {"head just under the limit",
       "HTTP/1.1 200 OK\r\nx-big: " + std::string(max_head_bytes - 60, 'a') + "\r\ncontent-length: 0\r\n\r\n", true},
      {"head over the limit", "HTTP/1.1 200 OK\r\nx-big: " + std::string(max_head_bytes, 'a') + "\r\n\r\n", false,
       "answer head too large"},
      {"obsolete folding", "HTTP/1.1 200 OK\r\nx-a: one\r\n two\r\ncontent-length: 0\r\n\r\n", false},
      {"folding with tab", "HTTP/1.1 200 OK\r\nx-a: one\r\n\ttwo\r\ncontent-length: 0\r\n\r\n", false},
      {"space before colon", "HTTP/1.1 200 OK\r\nx-a : one\r\ncontent-length: 0\r\n\r\n", false},
      {"line without colon", "HTTP/1.1 200 OK\r\nnonsense\r\ncontent-length: 0\r\n\r\n", false},
      {"HTTP/0.9 answer", "just some bytes\r\n\r\n", false},
      {"bad status line", "HTTP/1.1 OK\r\ncontent-length: 0\r\n\r\n", false},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", false},
      {"coding before chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false},
      {"coding other than chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\nbytes", false},
      {"chunked in capitals", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", true},
      // Identity names no coding, alone; beside another coding it is no longer alone.
      {"identity", "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\ncontent-length: 0\r\n\r\n", true},
      {"identity behind chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntransfer-encoding: identity\r\n\r\n"
       "0\r\n\r\n", false},
      {"identity in a list", "HTTP/1.1 200 OK\r\ntransfer-encoding: identity, chunked\r\n\r\n0\r\n\r\n", false},
      {"identity twice", "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\ntransfer-encoding: identity\r\n\r\n",
       false},
      {"closed before the head ends", "HTTP/1.1 200 OK\r\ncontent-le", false},
      {"closed at once", "", false},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&, int) { return Reply{c.reply}; });
    auto got = fetch("GET", server.base() + "/");
    EXPECT_EQ(!got.error, c.accepted) << c.name << (got.error ? ": " + got.error->cause : "");
    if (got.error) {
      // A head that never completed is not a malformed one.
      const bool closed = std::string_view(c.name).starts_with("closed");
      EXPECT_EQ(got.error->failure, closed ? Failure::head_cut_short : Failure::head_malformed) << c.name;
      EXPECT_EQ(got.error->url, server.base() + "/") << c.name;
    }
    if (!c.refusal.empty()) {
      EXPECT_EQ(got.error ? got.error->cause : "", c.refusal) << c.name;
      EXPECT_EQ(read_answer(c.reply, "GET", c.reply.size(), "").error, c.refusal) << c.name << ", in one read";
    }
  }
}

// However the bytes arrive, the same answer: a head's empty line split between reads, interim
// answers sharing a read with the final one, a body that stops where its length says.
TEST(AnswerReader, AnySlicing) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    unsigned status;
    std::string body;
    std::string error;
    const char* read_error = "";  // how the input ends; empty: the peer closed
  } cases[] = {
      {"length, next answer behind", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n\r\n", 200,
       "hello", ""},
      {"interim answers", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nlink: x\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\nnope", 404, "nope", ""},
      {"chunked with trailer", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nx-t: 1\r\n\r\n", 200, "abc0123456789abcdef", ""},
      {"until close", "GET", "HTTP/1.0 200 OK\r\n\r\nto the end\r\n\r\n", 200, "to the end\r\n\r\n", ""},
      {"until close, then a reset", "GET", "HTTP/1.0 200 OK\r\n\r\nhalf of it", 200, "half of it",
       "reading the body failed: Connection reset by peer", "Connection reset by peer"},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\n", 200, "", ""},
      {"length cut short", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nhell", 200, "hell",
       "connection closed before the end of the body (5 bytes missing)"},
      {"chunked cut short", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n", 200, "abc",
       "connection closed before the last chunk"},
      {"head cut short", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n", 0, "",
       "connection closed before a complete answer head"},
      {"head without its end over the limit", "GET", "HTTP/1.1 200 OK\r\nx-big: " + std::string(max_head_bytes, 'a'), 0,
       "", "answer head too large"},
      {"folding after an interim answer", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nx: a\r\n b\r\n\r\n", 0,
       "", "obsolete line folding in answer head"},
      {"no status line", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTX/1.1 200 OK\r\n\r\n", 0, "",
       "answer without an HTTP/1.x status line"},
      // A plain body labelled with the identity coding: framed as without the label, in any order.
      {"identity, length behind", "GET", "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: identity\r\n"
       "content-length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n\r\n", 206, "hello", ""},
      {"identity, length before", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nTransfer-Encoding:  IDENTITY \r\n"
       "\r\nhelloHTTP/1.1 200 OK\r\n\r\n", 200, "hello", ""},
      {"identity until close", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\nto the end", 200,
       "to the end", ""},
      {"coding other than identity", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: identityx\r\n\r\nbytes", 0, "",
       "transfer coding other than chunked in answer"},
  };
  for (const auto& c : cases) {
    for (std::size_t slice : {1u, 2u, 3u, 7u, 4096u}) {
      auto got = read_answer(c.answer, c.method, slice, c.read_error);
      EXPECT_EQ(got.status, c.status) << c.name << ", slices of " << slice;
      EXPECT_EQ(got.body, c.body) << c.name << ", slices of " << slice;
      EXPECT_EQ(got.error, c.error) << c.name << ", slices of " << slice;
    }
  }
}

TEST(AnswerHead, InterimAnswersAreSkippedAndErrorsAreAnswers) {
  ScriptServer server([](const std::string&, int i) {
    if (i == 0) return Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nlink: x\r\n\r\n"
                             "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"};
    return Reply{"HTTP/1.1 404 Not Found\r\nx-why: gone away\r\ncontent-length: 4\r\n\r\nnope"};
  });
  auto got = fetch("GET", server.base() + "/");
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body(), "ok");
  got = fetch("GET", server.base() + "/", {}, {"X-Why"});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.status, 404u);
  EXPECT_EQ(got.looked_up[0], "gone away");
  EXPECT_EQ(got.body(), "nope");
}

// The text form is for fields of a fixed grammar; the byte form for the validators, which may hold
// obs-text: a value that is there is never taken for an absent one.
TEST(AnswerHead, HeaderTextAndByteForms) {
  ScriptServer server([](const std::string&, int) {
    return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\naccept-ranges: bytes, none\r\nx-tab: a\tb\r\n"
                 "x-high: caf\xC3\xA9\r\nETag: \"A\xE9t\xE9\"\r\nx-empty:\r\nx-dup: first\r\nx-dup: second\r\n\r\n"};
  });
  auto got = fetch("GET", server.base() + "/", {},
                   {"Content-Length", "ACCEPT-RANGES", "x-tab", "x-high", "etag", "x-empty", "x-dup", "x-none"});
  ASSERT_FALSE(got.error);
  std::vector<std::optional<std::string>> text = {"0", "bytes, none", "a\tb", std::nullopt, std::nullopt, "", "first",
                                                  std::nullopt};
  EXPECT_EQ(got.looked_up, text);
  std::vector<std::optional<std::string>> bytes = {"0", "bytes, none", "a\tb", "caf\xC3\xA9", "\"A\xE9t\xE9\"", "",
                                                   "first", std::nullopt};
  EXPECT_EQ(got.looked_up_bytes, bytes);
}

TEST(Body, Framing) {
  struct Case {
    const char* name;
    const char* method;
    std::string reply;
    std::string body;
    bool breaks_off;
    Failure failure = Failure::body_cut_short;  // when it breaks off
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", "hello", false},
      {"length cut short", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhell", "hell", true},
      {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", false},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\nA\r\n0123456789\r\n0\r\nx-t: 1\r\n\r\n",
       "abcd0123456789", false},
      {"chunked malformed", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\nabcdXY3\r\nxyz\r\n0\r\n\r\n", "abcd", true,
       Failure::body_malformed},
      {"chunked bad size", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\nabcd\r\nzz\r\n", "abcd", true,
       Failure::body_malformed},
      {"chunked cut short", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\nabcd\r\n8\r\nabc", "abcdabc", true},
      {"chunked without last chunk", "GET", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n", "ab", true},
      {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n", "", false},
      {"204 has no body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", false},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\ncontent-length: 9\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&, int) { return Reply{c.reply, !std::string_view(c.name).starts_with("HEAD")}; });
    auto got = fetch(c.method, server.base() + "/");
    ASSERT_FALSE(got.error) << c.name << ": " << got.error->cause;
    EXPECT_EQ(got.body(), c.body) << c.name;
    EXPECT_EQ(got.body_error.has_value(), c.breaks_off) << c.name;
    if (got.body_error) {
      EXPECT_EQ(got.body_error->failure, c.failure) << c.name;
    }
  }
}

TEST(Body, GzipBytesArriveUnchanged) {
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  ScriptServer server([&](const std::string&, int) {
    return Reply{"HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\ncontent-length: 25\r\n\r\n" + gz};
  });
  auto got = fetch("GET", server.base() + "/", {}, {"content-length", "content-encoding"});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.body(), gz);
  EXPECT_EQ(got.looked_up[0], "25");
  EXPECT_EQ(got.looked_up[1], "gzip");
  EXPECT_EQ(server.requests()[0].find("accept-encoding"), std::string::npos);
}

TEST(Body, LargeBodyInBoundedPieces) {
  std::string big(3 * piece_bytes + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  ScriptServer server([&](const std::string&, int i) {
    if (i == 0) return Reply{"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n" + big};
    std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < big.size(); at += 100000) {
      auto part = big.substr(at, 100000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      chunked += size + part + "\r\n";
    }
    return Reply{chunked + "0\r\n\r\n"};
  });
  for (int i = 0; i < 2; ++i) {
    auto got = fetch("GET", server.base() + "/");
    ASSERT_FALSE(got.error);
    EXPECT_FALSE(got.body_error);
    EXPECT_TRUE(got.body() == big) << i;
    for (const auto& p : got.pieces) EXPECT_LE(p.size(), piece_bytes);
  }
}

// Connections hand their read buffer on when they end; two answers open side by side must still
// each keep their own unread bytes.
TEST(Body, TwoOpenAnswersKeepTheirOwnBytes) {
  const std::string a(piece_bytes + 1000, 'a'), b(piece_bytes + 1000, 'b');
  ScriptServer server([&](const std::string& head, int) {
    const std::string& body = head.starts_with("GET /a ") ? a : b;
    return Reply{"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  });
  prepare_process();
  std::string got_a, got_b;
  boost::asio::io_context io;
  // One piece of `answer` into `into`; false once it has ended. A coroutine of its own: looping over
  // a list of both answers inside `both` makes GCC 12 warn of a mismatched frame delete.
  auto read_one = [](Response& answer, std::string& into) -> boost::asio::awaitable<bool> {
    Piece piece = co_await answer.read_piece();
    into.append(reinterpret_cast<const char*>(piece.data.data()), piece.data.size());
    co_return piece.kind == Piece::Kind::data;
  };
  Connector connector;
  connector.expect(2);
  auto both = [&]() -> boost::asio::awaitable<void> {
    Client first(connector), second(connector);
    // Named, not temporaries within the co_await: GCC 12 destroys such temporaries twice.
    const url::Url at_a = *url::parse(server.base() + "/a"), at_b = *url::parse(server.base() + "/b");
    auto answer_a = co_await first.send("GET", at_a);
    auto answer_b = co_await second.send("GET", at_b);
    if (!answer_a || !answer_b) co_return;
    for (bool a_open = true, b_open = true; a_open || b_open;) {
      if (a_open) a_open = co_await read_one(*answer_a, got_a);
      if (b_open) b_open = co_await read_one(*answer_b, got_b);
    }
  };
  std::exception_ptr failure;
  boost::asio::co_spawn(io, both(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  ASSERT_FALSE(failure);
  EXPECT_TRUE(got_a == a) << got_a.size();
  EXPECT_TRUE(got_b == b) << got_b.size();
}

// A connection that has all its bytes at hand: every read fills the room it is given.
class ReadyStream final : public Stream {
 public:
  explicit ReadyStream(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<ReadResult> read_some(std::span<std::byte> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return ReadResult{n == 0 ? boost::asio::error::eof : boost::system::error_code(), n};
  }
  bool ready() override { return at_ < bytes_.size(); }
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view) override { co_return boost::system::error_code(); }
  bool peer_closed() override { return false; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// The unread start of a chunk-size line at the very end of the read buffer moves to its front, and
// the rest of the line is read in behind it.
TEST(Body, SizeLineAcrossTheBufferEnd) {
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  // The first read fills the buffer: the head, a chunk, and the "1" of the next chunk's "10".
  const std::size_t first = piece_bytes - head.size() - std::string_view("3ffff\r\n").size() - 3;
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", first);
  ASSERT_EQ(head.size() + std::strlen(size_line) + first + 3, piece_bytes);
  const std::string body = std::string(first, 'a') + std::string(16, 'b');
  const std::string answer = head + size_line + body.substr(0, first) + "\r\n10\r\n" + body.substr(first) + "\r\n0\r\n\r\n";

  std::string got;
  std::optional<Error> failed;
  auto read = [&]() -> boost::asio::awaitable<void> {
    const url::Url address = *url::parse("http://hub.test/f");
    auto conn = std::make_unique<Connection>();
    conn->stream = std::make_unique<ReadyStream>(answer);
    AnswerReader reader("GET");
    if (auto headed = co_await read_head(*conn, reader, address); !headed) {
      failed = headed.error();
      co_return;
    }
    Response::State state(std::move(conn), std::move(reader), address);
    for (;;) {
      Piece piece = co_await next_piece(state);
      if (piece.kind == Piece::Kind::error) failed = piece.error;
      if (piece.kind != Piece::Kind::data) co_return;
      got.append(reinterpret_cast<const char*>(piece.data.data()), piece.data.size());
    }
  };
  boost::asio::io_context io;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, read(), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  ASSERT_FALSE(thrown);
  EXPECT_FALSE(failed) << failed->cause;
  EXPECT_TRUE(got == body) << got.size();
}

// Feeds the input in slices of `step` bytes, as a connection might deliver it.
std::pair<std::string, ChunkDecoder::Status> decode(std::string_view input, std::size_t step) {
  ChunkDecoder decoder;
  std::string pending, out;
  std::size_t fed = 0;
  for (;;) {
    auto r = decoder.step(bytes(pending));
    if (r.status == ChunkDecoder::Status::data) out.append(pending, r.data_offset, r.data_size);
    pending.erase(0, r.consumed);
    if (r.status == ChunkDecoder::Status::done || r.status == ChunkDecoder::Status::error) return {out, r.status};
    if (r.status == ChunkDecoder::Status::need_more) {
      if (fed == input.size()) return {out, r.status};
      pending.append(input.substr(fed, step));
      fed = std::min(input.size(), fed + step);
    }
  }
}

TEST(ChunkDecoder, AnySlicing) {
  const std::string body = "5\r\nhello\r\n1a; name=\"v\"\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\ntrailer: x\r\n\r\n";
  for (std::size_t step : {1u, 2u, 3u, 7u, 1000u}) {
    auto [out, status] = decode(body, step);
    EXPECT_EQ(status, ChunkDecoder::Status::done) << step;
    EXPECT_EQ(out, "helloabcdefghijklmnopqrstuvwxyz") << step;
  }
}

// The trailer is bounded as a whole: many short lines are refused as one long line is.
TEST(ChunkDecoder, Malformed) {
  for (std::string bad : std::vector<std::string>{"x\r\n", "\r\n", "5\r\nhelloX\r\n", "-1\r\n", "5 x\r\nhello\r\n", "11111111111111111\r\n",
                          std::string(5000, '1'), "0\r\n" + std::string(70000, 'a') + "\r\n",
                          "0\r\n" + fields(10000)}) {
    EXPECT_EQ(decode(bad, 3).second, ChunkDecoder::Status::error) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace quillmoor::http::testing
