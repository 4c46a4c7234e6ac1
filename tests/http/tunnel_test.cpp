// Requests through proxies: CONNECT tunnels byte for byte and their failures, absolute-form
// requests to an http proxy, and exclusions. This process's proxy table names one scripted proxy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>

#include "http/connect.h"
#include "support/environment.h"
#include "support/fetch.h"
#include "support/script_server.h"
#include "support/sockets.h"

namespace quillmoor::http::testing {
namespace {

const char* const basic = "Basic dXNlcjpwYSBzcw==";  // user:pa ss

TlsFiles localhost_cert() { return {test_cert_dir() + "/localhost.pem", test_cert_dir() + "/localhost.key"}; }

// The proxy of this process, named in HTTP_PROXY and HTTPS_PROXY before the first client.
ScriptServer& proxy() {
  static ScriptServer* server = [] {
    auto* s = new ScriptServer([](const std::string&, int) { return Reply{}; }, localhost_cert(), false, true);
    std::string address = "http://user:pa%20ss@127.0.0.1:" + std::to_string(s->port());
    quillmoor::testing::clear_proxy_environment();
    setenv("HTTP_PROXY", address.c_str(), 1);
    setenv("HTTPS_PROXY", address.c_str(), 1);
    prepare_process(true);
    return s;
  }();
  return *server;
}

// Requests the proxy received since `from`.
std::vector<std::string> proxy_requests(std::size_t from) {
  auto all = proxy().requests();
  return {all.begin() + static_cast<long>(from), all.end()};
}

TEST(Tunnel, HttpsThroughTheProxy) {
  auto from = proxy().requests().size();
  proxy().set_script([](const std::string& head, int) {
    if (head.starts_with("CONNECT ")) return Reply{"HTTP/1.1 200 Connection established\r\n\r\n", false, true};
    return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nsecure"};
  });
  auto got = fetch("GET", "https://localhost:8443/f?download=true", {{"User-Agent", "qm/1"}});
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "secure");
  auto requests = proxy_requests(from);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::string("CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\nProxy-Authorization: ") +
                             basic + "\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /f?download=true HTTP/1.1\r\nuser-agent: qm/1\r\naccept: */*\r\nhost: localhost:8443\r\n\r\n");
}

// The proxy sees the address less its fragment and the origin's credentials.
TEST(Tunnel, HttpThroughTheProxyInAbsoluteForm) {
  proxy().set_script([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi"}; });
  for (const char* address : {"http://h.example/a?b=1#frag", "http://alice:secret@h.example/a?b=1",
                              "http://alice@h.example/a?b=1#frag"}) {
    auto from = proxy().requests().size();
    auto got = fetch("GET", address, {{"User-Agent", "qm/1"}});
    ASSERT_FALSE(got.error) << got.error->cause;
    EXPECT_EQ(got.body(), "hi");
    EXPECT_EQ(got.proxy, "http://127.0.0.1:" + std::to_string(proxy().port()));
    EXPECT_EQ(proxy_requests(from).at(0), std::string("GET http://h.example/a?b=1 HTTP/1.1\r\nuser-agent: qm/1\r\n"
                                                     "accept: */*\r\nproxy-authorization: ") +
                                            basic + "\r\nhost: h.example\r\n\r\n")
        << address;
  }
}

// Connections to a proxy probe an idle peer as direct ones do: a tunnel's and a plain request's.
TEST(Tunnel, ProxiedConnectionsProbeAnIdlePeer) {
  using quillmoor::testing::KeepAlive;
  std::mutex mutex;
  std::vector<std::vector<KeepAlive>> seen;  // per request the proxy received: the client's sockets to it
  proxy().set_script([&](const std::string& head, int) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(quillmoor::testing::keepalive_of_sockets_to(proxy().port()));
    }
    if (head.starts_with("CONNECT ")) return Reply{"HTTP/1.1 200 Connection established\r\n\r\n", false, true};
    return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi"};
  });
  for (const char* address : {"https://localhost:8443/f", "http://h.example/a"}) {
    auto got = fetch("GET", address);
    ASSERT_FALSE(got.error) << address << ": " << got.error->cause;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);  // CONNECT, the request inside the tunnel, the plain request
  for (const auto& sockets : seen) {
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0], (KeepAlive{1, 60, 10, 6}));
  }
}

TEST(Tunnel, RefusedTunnelFailsTheRequest) {
  auto from = proxy().requests().size();
  proxy().set_script([](const std::string&, int) { return Reply{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}; });
  auto got = fetch("GET", "https://localhost/x");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->failure, Failure::tunnel);
  EXPECT_EQ(got.error->cause, "proxy authentication required");
  // The proxy is named, without its credentials, and its own status line kept for the diagnostic.
  EXPECT_EQ(got.error->proxy, "http://127.0.0.1:" + std::to_string(proxy().port()));
  EXPECT_EQ(got.error->proxy_reply, "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(proxy_requests(from).at(0).substr(0, 40), "CONNECT localhost:443 HTTP/1.1\r\nHost: lo");
}

TEST(Tunnel, ExcludedHostsGoDirect) {
  ScriptServer origin([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\ndirect"}; });
  auto from = proxy().requests().size();
  setenv("NO_PROXY", "localhost, 127.0.0.0/8", 1);
  auto got = fetch("GET", origin.base() + "/");
  unsetenv("NO_PROXY");
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "direct");
  EXPECT_TRUE(proxy_requests(from).empty());
}

// The tunnel's replies, through the connecting step itself with proxies made here.
TEST(Tunnel, ReplyHandling) {
  prepare_process(true);
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // "" when the tunnel opens (the TLS handshake then meets a closed connection)
    std::string status_line = "";  // the refusal's, kept beside the error
    std::optional<unsigned> status = std::nullopt;  // its status code
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n\r\n", "proxy authentication required",
       "HTTP/1.1 407 Proxy Authentication Required", 407},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "unsuccessful tunnel", "HTTP/1.1 403 Forbidden", 403},
      // The words come from the status, whatever the version.
      {"HTTP/1.0 407", "HTTP/1.0 407 Nope\r\n\r\n", "proxy authentication required", "HTTP/1.0 407 Nope", 407},
      {"status line without a code", "HTTP/1.1 40x\r\n\r\n", "unsuccessful tunnel", "HTTP/1.1 40x"},
      {"200 over 8192 bytes", "HTTP/1.1 200 OK\r\nx-pad: " + std::string(8300, 'p') + "\r\n\r\n",
       "proxy headers too long for tunnel"},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nx-a: b", "unexpected eof while tunneling"},
      {"closed at once", "", "unexpected eof while tunneling"},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", ""},
      {"200 with fields", "HTTP/1.1 200 OK\r\nvia: p\r\n\r\n", ""},
  };
  for (bool credentials : {false, true}) {
    for (const auto& c : cases) {
      ScriptServer server([&](const std::string&, int) { return Reply{c.reply}; });
      auto proxy = parse_proxy((credentials ? "http://user:pa%20ss@127.0.0.1:" : "127.0.0.1:") + std::to_string(server.port()));
      ASSERT_TRUE(proxy);
      auto target = *url::parse("https://[::1]:9443/x");
      boost::asio::io_context io;
      auto tls = Tls::make();
      Hosts hosts;
      Result<std::unique_ptr<Stream>> opened;  // dies before the io_context it was opened on
      boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        opened = co_await open_stream(target, &*proxy, **tls, hosts);
      },
                            [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
      io.run();
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().url, "https://[::1]:9443/x") << c.name;
      EXPECT_EQ(opened.error().proxy, "http://127.0.0.1:" + std::to_string(server.port())) << c.name;
      EXPECT_EQ(opened.error().proxy_reply, c.status_line) << c.name;
      EXPECT_EQ(opened.error().proxy_status, c.status) << c.name;
      EXPECT_EQ(opened.error().failure, c.error.empty() ? Failure::tls : Failure::tunnel) << c.name;
      if (c.error.empty()) {
        EXPECT_NE(opened.error().cause.find("tls"), std::string::npos) << c.name << ": " << opened.error().cause;
      } else {
        EXPECT_EQ(opened.error().cause, c.error) << c.name;
      }
      std::string expected = "CONNECT [::1]:9443 HTTP/1.1\r\nHost: [::1]:9443\r\n";
      if (credentials) expected += std::string("Proxy-Authorization: ") + basic + "\r\n";
      EXPECT_EQ(server.requests().at(0), expected + "\r\n") << c.name;
    }
  }
}

// A proxy that cannot be reached is named as the one at fault, not the server behind it.
TEST(Tunnel, DeadProxyIsNamed) {
  prepare_process(true);
  std::uint16_t dead;
  { ScriptServer gone([](const std::string&, int) { return Reply{}; }); dead = gone.port(); }
  auto proxy = parse_proxy("http://user:secret@127.0.0.1:" + std::to_string(dead));
  ASSERT_TRUE(proxy);
  auto tls = Tls::make();
  Hosts hosts;
  for (const char* target : {"http://h.example/x", "https://h.example/x"}) {
    boost::asio::io_context io;
    Result<std::unique_ptr<Stream>> opened;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      opened = co_await open_stream(*url::parse(target), &*proxy, **tls, hosts);
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    ASSERT_FALSE(opened) << target;
    EXPECT_EQ(opened.error().url, target);
    EXPECT_EQ(opened.error().proxy, "http://127.0.0.1:" + std::to_string(dead));
    EXPECT_EQ(opened.error().cause, "cannot connect to the proxy: Connection refused");
    EXPECT_EQ(opened.error().failure, Failure::proxy_connect) << target;
  }
}

}  // namespace
}  // namespace quillmoor::http::testing

namespace quillmoor::http::testing {
namespace {

// An https proxy: TLS to the proxy first, the tunnel or the plain request inside it.
TEST(Tunnel, HttpsProxy) {
  prepare_process(true);
  ScriptServer server([](const std::string& head, int) {
    if (head.starts_with("CONNECT ")) return Reply{"HTTP/1.1 407 No\r\n\r\n"};
    return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"};
  }, localhost_cert());
  auto proxy = parse_proxy("https://localhost:" + std::to_string(server.port()));
  ASSERT_TRUE(proxy);
  auto tls = Tls::make();
  Hosts hosts;
  // The stream lives and dies with the io_context: only the outcome comes back.
  auto open = [&](const char* target) {
    std::string error = "not run";
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto opened = co_await open_stream(*url::parse(target), &*proxy, **tls, hosts);
      error = opened ? "" : opened.error().cause;
      if (opened) {
        co_await (*opened)->write_all("GET http://h.example/ HTTP/1.1\r\nhost: h.example\r\n\r\n");
        std::byte buf[64];
        co_await (*opened)->read_some(buf);
      }
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    return error;
  };
  EXPECT_EQ(open("https://h.example/x"), "proxy authentication required");
  EXPECT_EQ(open("http://h.example/"), "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n");
  EXPECT_EQ(requests[1], "GET http://h.example/ HTTP/1.1\r\nhost: h.example\r\n\r\n");
}

}  // namespace
}  // namespace quillmoor::http::testing
