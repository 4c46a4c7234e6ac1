/*
 * Runs one HTTP request from start to end and blocks until it is done. The process environment is
 * set up first, then a coroutine on a private io_context sends the request and copies the status,
 * looked-up headers and body pieces into a Fetched. Failures of the send or the body come back
 * inside that result, while a bad URL or an exception in the coroutine is thrown to the caller.
 */
#include "support/fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <stdexcept>

#include "support/environment.h"
#include "support/script_server.h"

namespace quillmoor::http::testing {

namespace asio = boost::asio;

void prepare_process(bool keep_proxies) {
  // Only the first call's argument counts. fetch() calls this with the default, so a test that
  // keeps its proxy variables must call it with true before its first fetch.
  static const bool done = [&] {
    if (!keep_proxies) quillmoor::testing::clear_proxy_environment();
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("SSL_CERT_FILE", (test_cert_dir() + "/ca.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    return true;
  }();
  (void)done;
}

std::string Fetched::body() const {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

Connector& test_connector() {
  static Connector* connector = new Connector;  // used until the process ends
  return *connector;
}

Fetched fetch(const std::string& method, const std::string& url_text, std::vector<Header> headers,
              std::vector<std::string> lookups) {
  prepare_process();
  auto parsed = url::parse(url_text);
  if (!parsed) throw std::runtime_error("bad test URL " + url_text);
  Connector& connector = test_connector();
  connector.expect(1);
  Client client(connector);
  Fetched out;
  asio::io_context io;
  std::exception_ptr failure;
  // Named, because the coroutine reaches its captures through this object, which must live until
  // io.run() returns.
  auto run = [&]() -> asio::awaitable<void> {
    auto sent = co_await client.send(method, *parsed, std::move(headers));
    if (!sent) {
      out.error = sent.error();
      co_return;
    }
    Response& response = *sent;
    out.status = response.status();
    out.reason = response.reason();
    out.proxy = response.proxy();
    out.url = std::string(response.url().href());
    for (const auto& name : lookups) {
      auto v = response.header(name);
      // A missing header still adds an entry, so index i here always belongs to lookups[i].
      out.looked_up.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
      auto bytes = response.header_bytes(name);
      out.looked_up_bytes.push_back(bytes ? std::optional<std::string>(std::string(*bytes)) : std::nullopt);
    }
    for (;;) {
      Piece piece = co_await response.read_piece();
      if (piece.kind == Piece::Kind::end) break;
      if (piece.kind == Piece::Kind::error) {
        out.body_error = piece.error;
        // After an error the stream only says end.
        Piece after = co_await response.read_piece();
        if (after.kind != Piece::Kind::end) throw std::runtime_error("read after error is not end");
        break;
      }
      out.pieces.emplace_back(reinterpret_cast<const char*>(piece.data.data()), piece.data.size());
    }
  };
  // An exception inside the coroutine arrives here and is rethrown once the loop has ended.
  asio::co_spawn(io, run(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace quillmoor::http::testing
