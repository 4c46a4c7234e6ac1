// The connections of a run's clients: one for each request, the next ones set up beside the
// request before, replaced when the server closed them first, and closed or called off at the end.
#include "http/connector.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "support/fetch.h"
#include "support/script_server.h"

namespace quillmoor::http::testing {
namespace {

namespace asio = boost::asio;

TlsFiles localhost_cert() { return {test_cert_dir() + "/localhost.pem", test_cert_dir() + "/localhost.key"}; }

// An answer that would let the connection carry another request.
Reply kept_alive(std::string body = "ok") {
  return {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body, false};
}

// What the server does on its own threads shows in its counts a moment later: waits, boundedly.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

// The same inside a task, whose context goes on meanwhile.
asio::awaitable<bool> soon(std::function<bool()> condition) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !condition(); ++i) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return condition();
}

// Runs `task` with a connector that lives and dies on the task's context, as the run's does.
void with_connector(const std::function<asio::awaitable<void>(Connector&)>& task) {
  prepare_process();
  asio::io_context io;
  std::exception_ptr thrown;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Connector connector;
    co_await task(connector);
  }, [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
}

// One request through a client of its own; the answer read to its end and released.
asio::awaitable<std::optional<Error>> get(Connector& connector, std::string address) {
  Client client(connector);
  const url::Url target = *url::parse(address);
  auto sent = co_await client.send("GET", target);
  if (!sent) co_return sent.error();
  for (;;) {
    Piece piece = co_await sent->read_piece();
    if (piece.kind == Piece::Kind::error) co_return piece.error;
    if (piece.kind == Piece::Kind::end) co_return std::nullopt;
  }
}

// Whatever the server allows, each request goes out on a connection no other request used; the
// connections set up ahead are as many as the route needs, and no more than the requests to come.
TEST(Connector, EveryRequestHasAConnectionOfItsOwn) {
  struct Case {
    const char* name;
    bool tls;
    std::optional<std::size_t> expected;  // what the run tells the connector before the first request
    std::size_t waiting;                  // connections set up ahead after the requests
  } cases[] = {
      {"http, requests to come unknown", false, std::nullopt, 1},
      {"https, requests to come unknown", true, std::nullopt, 2},
      {"http, as many as expected", false, 5, 0},
      {"https, as many as expected", true, 5, 0},
  };
  for (const auto& c : cases) {
    ScriptServer server([](const std::string&, int) { return kept_alive(); },
                        c.tls ? std::optional(localhost_cert()) : std::nullopt);
    std::vector<std::optional<Error>> failures;
    with_connector([&](Connector& connector) -> asio::awaitable<void> {
      connector.expect(c.expected);
      for (int i = 0; i < 5; ++i) {
        const std::string address = server.base() + "/" + std::to_string(i);
        failures.push_back(co_await get(connector, address));
      }
    });
    for (const auto& failure : failures) EXPECT_FALSE(failure) << c.name << ": " << failure->cause;
    const auto used = server.request_connections();
    EXPECT_EQ(used.size(), 5u) << c.name;
    EXPECT_EQ(std::set<int>(used.begin(), used.end()).size(), used.size()) << c.name;
    // Those left waiting are closed when the connector goes, at the run's end.
    EXPECT_TRUE(eventually([&] { return server.closed_unused() == static_cast<int>(c.waiting); }))
        << c.name << ": " << server.closed_unused();
    EXPECT_EQ(server.connections(), static_cast<int>(5 + c.waiting)) << c.name;
  }
}

// A connection set up ahead that the server closed before the request came is let go and
// replaced by a new one, whether that shows before the request goes out or only when no answer
// comes (the request then goes out once more, byte for byte); nothing fails, and no connection the
// server closed is kept for a later request.
TEST(Connector, AConnectionClosedBeforeItsRequestIsReplaced) {
  struct Case {
    const char* name;
    bool tls;
    std::optional<std::size_t> expected;
    int hang_up;      // waiting connections the server closes itself after the first request
    bool no_answer;   // the second request, on a connection set up ahead, gets a close for answer
    std::size_t sent;  // requests the server received
    int waiting;       // live connections set up ahead at the end
  } cases[] = {
      {"closed while waiting", false, 2, 1, false, 2, 0},
      {"both closed while waiting", true, std::nullopt, 2, false, 2, 2},
      {"closed on the request", false, 2, 0, true, 3, 0},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&, int index) { return c.no_answer && index == 1 ? Reply{""} : kept_alive(); },
                        c.tls ? std::optional(localhost_cert()) : std::nullopt);
    std::vector<std::optional<Error>> failures;
    with_connector([&](Connector& connector) -> asio::awaitable<void> {
      connector.expect(c.expected);
      const std::string a = server.base() + "/a", b = server.base() + "/b";
      failures.push_back(co_await get(connector, a));
      if (c.hang_up > 0) {
        // Not a race against the server: they are set up, and it has closed them before the next
        // request.
        const std::function<bool()> set_up = [&] {
          return (c.tls ? server.handshakes() : server.connections()) == 1 + c.hang_up;
        };
        const bool all_there = co_await soon(set_up);
        EXPECT_TRUE(all_there) << c.name;
        server.hang_up(c.hang_up);
        const std::function<bool()> closed = [&] { return server.hung_up() == c.hang_up; };
        const bool hung_up = co_await soon(closed);
        EXPECT_TRUE(hung_up) << c.name;
      }
      failures.push_back(co_await get(connector, b));
    });
    for (const auto& failure : failures) EXPECT_FALSE(failure) << c.name << ": " << failure->cause;
    const auto requests = server.requests();
    const auto used = server.request_connections();
    ASSERT_EQ(requests.size(), c.sent) << c.name;
    EXPECT_EQ(std::set<int>(used.begin(), used.end()).size(), used.size()) << c.name;
    if (c.no_answer) {
      EXPECT_EQ(requests[2], requests[1]) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return server.closed_unused() == c.waiting; })) << c.name << ": " << server.closed_unused();
  }
}

// A connection still being set up ahead when the run ends is called off: the run ends, with no
// handshake left waiting on a server that never answers it.
TEST(Connector, ASetUpUnderWayIsCalledOffAtTheEnd) {
  ScriptServer server([](const std::string&, int) { return kept_alive(); }, localhost_cert());
  std::vector<std::optional<Error>> failures;
  with_connector([&](Connector& connector) -> asio::awaitable<void> {
    const std::string a = server.base() + "/a", b = server.base() + "/b";
    failures.push_back(co_await get(connector, a));
    // The two set up ahead have shaken hands; from now on the server answers nothing.
    const std::function<bool()> shaken = [&] { return server.handshakes() == 3; };
    const bool ready = co_await soon(shaken);
    if (!ready) co_return;
    server.stall_new_connections();
    // Takes one of them, and sets up another that never completes.
    failures.push_back(co_await get(connector, b));
    const std::function<bool()> another = [&] { return server.connections() == 4; };
    const bool stalled = co_await soon(another);
    EXPECT_TRUE(stalled) << server.connections();
  });
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) EXPECT_FALSE(failure) << failure->cause;
  EXPECT_TRUE(eventually([&] { return server.closed_unused() == 1; })) << server.closed_unused();
}

}  // namespace
}  // namespace quillmoor::http::testing
