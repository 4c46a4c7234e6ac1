// Opening a connection to a name: its addresses, as a resolver hands them over and as they are
// kept, raced in turn, the winner tried first the next time.
#include "http/connect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/script_server.h"

namespace quillmoor::http::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs one task to its end on a private context.
template <class F>
void run(F task) {
  asio::io_context io;
  std::exception_ptr thrown;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
}

// An address on the server's port that refuses: the IPv6 loopback bound but not listening (or,
// where there is no IPv6, 127.0.0.2 so).
class Refusing {
 public:
  explicit Refusing(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    endpoint_ = tcp::endpoint(asio::ip::make_address("::1"), port);
    socket_.open(tcp::v6(), ec);
    if (!ec) socket_.bind(endpoint_, ec);
    if (ec) {
      socket_.close(ec);
      endpoint_ = tcp::endpoint(asio::ip::make_address("127.0.0.2"), port);
      socket_.open(tcp::v4());
      socket_.bind(endpoint_);
    }
  }
  const tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  tcp::endpoint endpoint_;
};

// A name whose first address refuses is reached at the next one; that one then goes first, and the
// name is not asked again while its answer is kept.
TEST(Connect, ReachesANameWhoseFirstAddressRefusesAndRemembersTheWinner) {
  ScriptServer server(
      [](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nfour"}; });
  const Refusing refusing(server.port());
  const tcp::endpoint serving(asio::ip::make_address("127.0.0.1"), server.port());
  std::vector<std::string> asked;
  Hosts hosts([&](const std::string& name, std::uint16_t port) -> asio::awaitable<Addresses> {
    asked.push_back(name + ":" + std::to_string(port));
    co_return std::vector<tcp::endpoint>{refusing.endpoint(), serving};
  });
  auto tls = Tls::make();
  ASSERT_TRUE(tls);

  const std::string port = std::to_string(server.port());
  std::vector<std::string> answers;
  std::optional<Error> failed;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto opened = co_await open_stream(*url::parse("http://hub.test:" + port + "/"), nullptr, **tls, hosts);
      if (!opened) {
        failed = opened.error();
        co_return;
      }
      Stream& stream = **opened;
      co_await stream.write_all("GET / HTTP/1.1\r\nhost: hub.test\r\n\r\n");
      std::string answer;
      std::byte buffer[256];
      for (;;) {
        auto [read_error, n] = co_await stream.read_some(buffer);
        if (read_error || n == 0) break;
        answer.append(reinterpret_cast<const char*>(buffer), n);
      }
      answers.push_back(answer);
    }
  });

  ASSERT_FALSE(failed) << failed->cause;
  EXPECT_EQ(asked, std::vector<std::string>{"hub.test:" + port});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) EXPECT_TRUE(answer.ends_with("\r\n\r\nfour")) << answer;
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(hosts.kept("hub.test", server.port()), (std::vector<tcp::endpoint>{serving, refusing.endpoint()}));
}

// This process's sockets: an attempt left open shows as one more.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat status;
    if (::stat(entry.path().c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ++count;
  }
  return count;
}

// An answer that names no address, or none of whose addresses takes a connection, is not kept: the
// next connection asks again. The failure says which host it concerns, the hub's or the proxy's,
// and why; no attempt is left open.
TEST(Connect, AnswersThatCannotBeUsedAreNotKept) {
  std::uint16_t port;
  { ScriptServer gone([](const std::string&, int) { return Reply{}; }); port = gone.port(); }
  const std::string hub = "hub.test:" + std::to_string(port);
  const tcp::endpoint closed(asio::ip::make_address("127.0.0.1"), port);
  const tcp::endpoint also_closed(asio::ip::make_address("127.0.0.2"), port);
  const auto proxy = parse_proxy("http://proxy.test:3128");
  ASSERT_TRUE(proxy);
  const Addresses no_such_name = boost::system::error_code(asio::error::host_not_found);
  struct Case {
    const char* name;
    Addresses answer;
    const Proxy* proxy;
    Lookup lookup;
    std::vector<std::string> asked;  // of the resolver, over both connections
    Failure failure;
    std::string cause;
  } cases[] = {
      {"no such name", no_such_name, nullptr, Lookup::may_ask, {hub, hub}, Failure::resolve,
       "cannot resolve hub.test: Host not found (authoritative)"},
      {"no addresses", std::vector<tcp::endpoint>{}, nullptr, Lookup::may_ask, {hub, hub}, Failure::resolve,
       "cannot resolve hub.test: no addresses"},
      {"no such name for the proxy", no_such_name, &*proxy, Lookup::may_ask, {"proxy.test:3128", "proxy.test:3128"},
       Failure::proxy_resolve, "cannot resolve the proxy's host proxy.test: Host not found (authoritative)"},
      // A connection set up ahead never waits on the resolver.
      {"nothing kept for a set-up ahead", std::vector<tcp::endpoint>{closed}, nullptr, Lookup::kept_only, {},
       Failure::resolve, "cannot resolve hub.test: no answer kept"},
      {"its one address refuses", std::vector<tcp::endpoint>{closed}, nullptr, Lookup::may_ask, {hub, hub},
       Failure::connect, "cannot connect to " + hub + ": Connection refused"},
      {"every address of the race refuses", std::vector<tcp::endpoint>{closed, also_closed}, nullptr, Lookup::may_ask,
       {hub, hub}, Failure::connect, "cannot connect to " + hub + ": Connection refused"},
  };
  auto tls = Tls::make();
  ASSERT_TRUE(tls);
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    Hosts hosts([&](const std::string& name, std::uint16_t p) -> asio::awaitable<Addresses> {
      asked.push_back(name + ":" + std::to_string(p));
      co_return c.answer;
    });
    const std::size_t sockets_before = open_sockets();
    std::vector<Error> failures;
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto opened = co_await open_stream(*url::parse("http://" + hub + "/"), c.proxy, **tls, hosts, c.lookup);
        if (!opened) failures.push_back(opened.error());
      }
    });
    EXPECT_EQ(asked, c.asked) << c.name;
    ASSERT_EQ(failures.size(), 2u) << c.name;
    for (const Error& failure : failures) {
      EXPECT_EQ(failure.failure, c.failure) << c.name;
      EXPECT_EQ(failure.cause, c.cause) << c.name;
      EXPECT_EQ(failure.url, "http://" + hub + "/") << c.name;
      EXPECT_EQ(failure.proxy, c.proxy ? "http://proxy.test:3128" : "") << c.name;
    }
    EXPECT_FALSE(hosts.kept("hub.test", port)) << c.name;
    EXPECT_FALSE(hosts.kept("proxy.test", 3128)) << c.name;
    EXPECT_EQ(open_sockets(), sockets_before) << c.name;
  }
}

tcp::endpoint at(const char* address) { return tcp::endpoint(asio::ip::make_address(address), 443); }

// The order addresses are tried in: families alternating from the first answered, the last
// race's winner ahead of all.
TEST(Hosts, OrderOfAddresses) {
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> answered;
    std::optional<const char*> winner;
    std::vector<tcp::endpoint> tried;
  } cases[] = {
      {"one family", {at("10.0.0.1"), at("10.0.0.2")}, std::nullopt, {at("10.0.0.1"), at("10.0.0.2")}},
      {"families alternate", {at("::1"), at("::2"), at("10.0.0.1"), at("10.0.0.2")}, std::nullopt,
       {at("::1"), at("10.0.0.1"), at("::2"), at("10.0.0.2")}},
      {"the winner first", {at("::1"), at("::2"), at("10.0.0.1"), at("10.0.0.2")}, "10.0.0.2",
       {at("10.0.0.2"), at("::1"), at("10.0.0.1"), at("::2")}},
      {"a winner no longer answered", {at("::1"), at("10.0.0.1")}, "10.9.9.9", {at("::1"), at("10.0.0.1")}},
  };
  for (const auto& c : cases) {
    Hosts hosts([&](const std::string&, std::uint16_t) -> asio::awaitable<Addresses> { co_return c.answered; });
    std::optional<std::vector<tcp::endpoint>> first;
    run([&]() -> asio::awaitable<void> {
      auto got = co_await hosts.addresses("hub.test", 443);
      if (got) first = *got;
    });
    ASSERT_TRUE(first) << c.name;
    if (c.winner) hosts.won("hub.test", asio::ip::make_address(*c.winner));
    EXPECT_EQ(hosts.kept("hub.test", 443), c.tried) << c.name;
  }
}

// An answer is used for kept_answer_life, then the resolver is asked again; the winner stays.
TEST(Hosts, AnswersAreKeptForAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int asked = 0;
  Hosts hosts(
      [&](const std::string&, std::uint16_t) -> asio::awaitable<Addresses> {
        ++asked;
        co_return std::vector<tcp::endpoint>{at("::1"), at("10.0.0.1")};
      },
      [&] { return now; });
  auto look_up = [&] {
    run([&]() -> asio::awaitable<void> { co_await hosts.addresses("hub.test", 443); });
  };
  look_up();
  hosts.won("hub.test", asio::ip::make_address("10.0.0.1"));
  now += kept_answer_life - std::chrono::seconds(1);
  look_up();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(hosts.kept("hub.test", 443));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(hosts.kept("hub.test", 443));
  look_up();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(hosts.kept("hub.test", 443), (std::vector<tcp::endpoint>{at("10.0.0.1"), at("::1")}));
}

}  // namespace
}  // namespace quillmoor::http::testing
