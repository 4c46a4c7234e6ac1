// Opening a connection to a name: its addresses, as a resolver hands them over, raced in turn.
#include "http/connect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "support/script_server.h"

namespace quillmoor::http::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A name whose first address refuses is reached at the next one: the IPv6 loopback bound but not
// listening (or, where there is no IPv6, 127.0.0.2 so), then the server's 127.0.0.1.
TEST(Connect, ReachesANameWhoseFirstAddressRefuses) {
  ScriptServer server(
      [](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nfour"}; });
  asio::io_context io;
  tcp::socket refusing(io);
  boost::system::error_code ec;
  tcp::endpoint first(asio::ip::make_address("::1"), server.port());
  refusing.open(tcp::v6(), ec);
  if (!ec) refusing.bind(first, ec);
  if (ec) {
    refusing.close(ec);
    first = tcp::endpoint(asio::ip::make_address("127.0.0.2"), server.port());
    refusing.open(tcp::v4());
    refusing.bind(first);
  }
  const tcp::endpoint serving(asio::ip::make_address("127.0.0.1"), server.port());
  std::vector<std::string> asked;
  Resolve resolve = [&](const std::string& name, std::uint16_t port) -> asio::awaitable<Addresses> {
    asked.push_back(name + ":" + std::to_string(port));
    co_return std::vector<tcp::endpoint>{first, serving};
  };

  const std::string port = std::to_string(server.port());
  std::optional<Error> failed;
  std::string answer;
  auto run = [&]() -> asio::awaitable<void> {
    auto opened = co_await open_stream(*url::parse("http://hub.test:" + port + "/"), nullptr, resolve);
    if (!opened) {
      failed = opened.error();
      co_return;
    }
    Stream& stream = **opened;
    co_await stream.write_all("GET / HTTP/1.1\r\nhost: hub.test\r\n\r\n");
    std::byte buffer[256];
    for (;;) {
      auto [read_error, n] = co_await stream.read_some(buffer);
      if (read_error || n == 0) break;
      answer.append(reinterpret_cast<const char*>(buffer), n);
    }
  };
  std::exception_ptr thrown;
  asio::co_spawn(io, run(), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);

  ASSERT_FALSE(failed) << failed->cause;
  EXPECT_EQ(asked, std::vector<std::string>{"hub.test:" + port});
  EXPECT_TRUE(answer.ends_with("\r\n\r\nfour")) << answer;
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET / HTTP/1.1\r\nhost: hub.test\r\n\r\n"});
}

}  // namespace
}  // namespace quillmoor::http::testing
