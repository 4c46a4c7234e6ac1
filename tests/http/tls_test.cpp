// TLS to loopback servers whose certificates come from the test CA this process trusts.
#include <gtest/gtest.h>

#include "fetch.h"
#include "script_server.h"

namespace quillmoor::http::testing {
namespace {

TlsFiles cert(const std::string& name) {
  return {test_cert_dir() + "/" + name + ".pem", test_cert_dir() + "/" + name + ".key"};
}

Reply ok() { return {"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nsecure"}; }

TEST(Tls, TrustedCertificateByNameAndAddress) {
  prepare_process();
  ScriptServer server([](const std::string&, int) { return ok(); }, cert("localhost"));
  std::string port = std::to_string(server.port());
  for (const std::string& base : {"https://localhost:" + port, "https://127.0.0.1:" + port}) {
    for (int i = 0; i < 2; ++i) {  // the second time may resume the session
      auto got = fetch("GET", base + "/x");
      ASSERT_FALSE(got.error) << base << ": " << got.error->message();
      EXPECT_EQ(got.body(), "secure");
    }
  }
  // Later connections to the same name and port skip the full handshake.
  EXPECT_EQ(server.resumed(), 2);
  EXPECT_EQ(server.requests().back(), "GET /x HTTP/1.1\r\naccept: */*\r\nhost: 127.0.0.1:" + port + "\r\n\r\n");
}

TEST(Tls, UntrustedOrWrongNameFails) {
  prepare_process();
  struct Case {
    const char* cert;
    const char* host;
  } cases[] = {{"selfsigned", "localhost"}, {"wrongname", "localhost"}, {"localhost", "[::1]"}};
  for (const auto& c : cases) {
    std::unique_ptr<ScriptServer> server;
    try {
      server = std::make_unique<ScriptServer>([](const std::string&, int) { return ok(); }, cert(c.cert),
                                              std::string_view(c.host) == "[::1]");
    } catch (const std::exception&) {
      continue;  // no IPv6 loopback here
    }
    std::string url = std::string("https://") + c.host + ":" + std::to_string(server->port()) + "/";
    auto got = fetch("GET", url);
    if (std::string_view(c.host) == "[::1]") {
      // The localhost certificate lists ::1, so this one must work.
      EXPECT_FALSE(got.error) << got.error->message();
      continue;
    }
    ASSERT_TRUE(got.error) << c.cert;
    EXPECT_EQ(got.error->kind, ErrorKind::request);
    EXPECT_NE(got.error->cause.find("certificate"), std::string::npos) << got.error->cause;
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST(Tls, RedirectFromHttpsToHttpLeavesRefererAsItWas) {
  prepare_process();
  ScriptServer plain_end([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"}; });
  ScriptServer secure([&](const std::string&, int) {
    return Reply{"HTTP/1.1 302 Found\r\nlocation: " + plain_end.base() + "/end\r\ncontent-length: 0\r\n\r\n"};
  }, cert("localhost"));
  ScriptServer start([&](const std::string&, int) {
    return Reply{"HTTP/1.1 302 Found\r\nlocation: " + secure.base() + "/s\r\ncontent-length: 0\r\n\r\n"};
  });
  auto got = fetch("GET", start.base() + "/start");
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_NE(secure.requests().at(0).find("referer: " + start.base() + "/start\r\n"), std::string::npos);
  EXPECT_NE(plain_end.requests().at(0).find("referer: " + start.base() + "/start\r\n"), std::string::npos)
      << plain_end.requests().at(0);
}

}  // namespace
}  // namespace quillmoor::http::testing

namespace quillmoor::http::testing {
namespace {

// The test server closes without TLS close_notify, as many servers do.
TEST(Tls, BodyEndsOverTls) {
  prepare_process();
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    bool breaks_off;
  } cases[] = {
      {"length cut short", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhell", "hell", true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", false},
      {"chunked cut short", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n", "abc", true},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&, int) { return Reply{c.reply}; }, cert("localhost"));
    auto got = fetch("GET", server.base() + "/");
    ASSERT_FALSE(got.error) << c.name << ": " << got.error->message();
    EXPECT_EQ(got.body(), c.body) << c.name;
    EXPECT_EQ(got.body_error.has_value(), c.breaks_off) << c.name;
  }
}

}  // namespace
}  // namespace quillmoor::http::testing
