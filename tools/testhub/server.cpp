/*
 * Serves the hub over plain TCP or TLS with one coroutine per connection on a single-threaded
 * io_context. An accept loop spawns the connections; each one reads a request, logs it, asks
 * answer() for a Reply and streams that Reply out, repeating while the connection may be kept. The
 * Reply's fault fields steer the streaming: stalling, pacing, cutting or never ending. Hub and log
 * are shared by reference and live in run_hub, which stays in io.run() while connections are
 * served.
 */
#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <chrono>
#include <iostream>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "listener.h"
#include "request_log.h"
#include "routes.h"

namespace quillmoor::testhub {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Completions arrive as tuples with the error code first, so a peer hanging up is an ordinary
// value to test and not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t block_size = 256 * 1024;

std::string head_text(const Reply& r, bool keep_alive) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " ";
  h += http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
  h += "\r\n";
  for (const auto& [name, value] : r.headers) h += name + ": " + value + "\r\n";
  if (!keep_alive) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// Closes the descriptor when the body is done, however it ends.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the answer; false when the connection must end (write failure or a cut body).
template <class Stream>
asio::awaitable<bool> send(Stream& stream, const Reply& r, bool keep_alive) {
  const std::string head = head_text(r, keep_alive);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
  if (ec) co_return false;
  // A HEAD answer ends here, before the file is opened, and counts as complete so the connection
  // can be reused.
  if (!r.send_body) co_return true;
  if (r.endless_listing) {
    auto [bec, b] = co_await asio::async_write(stream, asio::buffer(r.body), use_tuple);
    std::string filler;
    while (filler.size() < block_size) filler += R"({"name":"x","path":"/x","type":"file","size":1,"mtime":0},)";
    // The loop starts from the body's own error, so a failed first write skips it. Each filler
    // entry ends in a comma and the array is never closed; only a write error gets out.
    for (auto ec = bec; !ec;) std::tie(ec, b) = co_await asio::async_write(stream, asio::buffer(filler), use_tuple);
    co_return false;
  }

  FileDescriptor file;
  // The head has already gone out, so a failed open can no longer become an error status; ending
  // the connection is the only signal left.
  if (!r.file.empty() && (file.fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC)) < 0) co_return false;
  const std::uint64_t total = r.file.empty() ? r.body.size() : r.length;
  // An endless body sends its bytes again and again (NUL bytes for an empty one) until cut.
  const std::uint64_t body_end = r.endless ? std::numeric_limits<std::uint64_t>::max() : total;
  // A cut beyond the end changes nothing: with 10 bytes, a cut of 15 gives 10, while a cut of 4
  // gives 4 and makes the final comparison with `total` false.
  const std::uint64_t limit = r.cut ? std::min(body_end, *r.cut) : body_end;
  // A paced body goes out in tenths of a second: a rate of 1,000,000 gives pieces of 100,000
  // bytes. The lower bound of 1 keeps rates under 10 from producing empty pieces and a loop
  // without progress.
  const std::size_t chunk =
      r.rate ? static_cast<std::size_t>(std::clamp<std::uint64_t>(r.rate / 10, 1, block_size)) : block_size;
  std::vector<char> block(chunk);
  asio::steady_timer timer(stream.get_executor());
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (sent < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - sent));
    const std::uint64_t at = total == 0 ? 0 : sent % total;  // within the body
    // A piece stops at the end of the body so that a repeat starts cleanly: with 10 bytes and 25
    // sent, `at` is 5 and at most 5 bytes follow.
    if (total != 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, total - at));
    asio::const_buffer piece;
    if (total == 0) {
      std::fill_n(block.begin(), want, '\0');
      piece = asio::buffer(block.data(), want);
    } else if (file.fd >= 0) {
      ssize_t got = ::pread(file.fd, block.data(), want, static_cast<off_t>(r.offset + at));
      if (got <= 0) co_return false;  // file shrank under us: end the answer short
      piece = asio::buffer(block.data(), static_cast<std::size_t>(got));
    } else {
      piece = asio::buffer(r.body.data() + at, want);
    }
    std::size_t written = 0;
    if (r.chunked) {
      char size_line[32];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      const std::array<asio::const_buffer, 3> framed{asio::buffer(size_line, static_cast<std::size_t>(n)), piece,
                                                     asio::buffer("\r\n", 2)};
      auto [wec, all] = co_await asio::async_write(stream, framed, use_tuple);
      if (wec) co_return false;
      // The write's own count would include the size line and CRLFs, but `sent` must count body
      // bytes only, since it drives the file offset and the cut.
      written = piece.size();
    } else {
      auto [wec, n] = co_await asio::async_write(stream, piece, use_tuple);
      if (wec) co_return false;
      written = n;
    }
    sent += written;
    if (r.rate) {
      // The deadline is measured from the start, not from the last piece, so time spent writing is
      // absorbed. At rate 1000, 300 bytes sent means waiting until 300 ms after the start.
      timer.expires_at(start + std::chrono::nanoseconds(sent * 1'000'000'000ull / r.rate));
      co_await timer.async_wait(use_tuple);
    }
  }
  // The closing zero chunk is sent only for a whole body; after a cut its absence tells the client
  // that the transfer is incomplete.
  if (r.chunked && limit == total) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
    if (ec) co_return false;
  }
  co_return limit == total;
}

std::string log_line(const http::request<http::string_body>& m) {
  std::string line = std::string(m.method_string()) + " " + std::string(m.target());
  for (const auto& field : m) {
    line += " | ";
    line += field.name_string();
    line += ": ";
    line += field.value();
  }
  return escape_visibly(line);
}

template <class Stream>
asio::awaitable<void> drain(Stream& stream) {
  // Reading and discarding is how a stalled connection notices that its peer has left.
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

template <class Stream>
asio::awaitable<void> session(Stream& stream, Hub& hub, RequestLog& log) {
  // The buffer outlives each request because a read may already have taken in bytes of the next
  // one; the parser handles a single message and is made afresh.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    const auto& m = parser.get();
    log.write(log_line(m));
    Request req{std::string(m.method_string()), std::string(m.target()), std::string(m[http::field::host]),
                std::string(m[http::field::range])};
    Reply reply = answer(hub, req);
    if (reply.stall) {
      co_await drain(stream);
      co_return;
    }
    const bool keep_alive = m.keep_alive() && !reply.close;
    if (!co_await send(stream, reply, keep_alive) || !keep_alive) co_return;
  }
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> plain_connection(tcp::socket socket, Hub& hub, RequestLog& log) {
  co_await session(socket, hub, log);
  close_socket(socket);
}

asio::awaitable<void> tls_connection(tcp::socket socket, ssl::context& tls, Hub& hub, RequestLog& log) {
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (!ec) co_await session(stream, hub, log);
  // No close_notify: a cut body must look like a broken transfer to the client.
  close_socket(stream.next_layer());
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Hub& hub, RequestLog& log, ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The socket moves into the coroutine, which owns it from then on; a null `tls` selects plain
    // HTTP.
    if (tls)
      asio::co_spawn(acceptor.get_executor(), tls_connection(std::move(socket), *tls, hub, log), asio::detached);
    else
      asio::co_spawn(acceptor.get_executor(), plain_connection(std::move(socket), hub, log), asio::detached);
  }
}

}  // namespace

int run_hub(const Options& options) {
  try {
    asio::io_context io(1);
    Hub hub{options.root, options.cert.empty() ? "http" : "https", options.faults};
    RequestLog log(options.log);
    std::optional<ssl::context> tls;
    // Certificate and key are loaded before the port opens, so a bad file ends in status 1 without
    // a client ever connecting.
    if (!options.cert.empty()) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.cert);
      tls->use_private_key_file(options.key, ssl::context::pem);
    }
    tcp::acceptor acceptor = open_listener(io, options.bind, options.port);
    asio::co_spawn(io, accept_loop(acceptor, hub, log, tls ? &*tls : nullptr), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "testhub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillmoor::testhub
