// TLS to loopback servers whose certificates come from the test CA this process trusts.
#include <gtest/gtest.h>

#include "support/fetch.h"
#include "support/script_server.h"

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
      ASSERT_FALSE(got.error) << base << ": " << got.error->cause;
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
  } cases[] = {{"selfsigned", "localhost"}, {"wrongname", "localhost"}, {"cnonly", "localhost"}, {"localhost", "[::1]"}};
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
      EXPECT_FALSE(got.error) << got.error->cause;
      continue;
    }
    ASSERT_TRUE(got.error) << c.cert;
    EXPECT_EQ(got.error->failure, Failure::tls);
    EXPECT_NE(got.error->cause.find("certificate"), std::string::npos) << got.error->cause;
    EXPECT_TRUE(server->requests().empty());
  }
}

// Whatever Referer the hops so far left, the step from https to http drops it.
TEST(Tls, RedirectFromHttpsToHttpDropsTheReferer) {
  prepare_process();
  ScriptServer plain([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"}; });
  ScriptServer secure([&](const std::string& head, int) {
    std::string to = head.starts_with("GET /start ") ? "/hop" : plain.base() + "/end";
    return Reply{"HTTP/1.1 302 Found\r\nlocation: " + to + "\r\ncontent-length: 0\r\n\r\n"};
  }, cert("localhost"));
  ScriptServer start([&](const std::string&, int) {
    return Reply{"HTTP/1.1 302 Found\r\nlocation: " + secure.base() + "/hop\r\ncontent-length: 0\r\n\r\n"};
  });
  struct Case {
    const char* name;
    std::string url;
    std::string secure_referer;  // on the last https request
  } cases[] = {
      {"http, https, http", start.base() + "/start", start.base() + "/start"},
      {"https, https, http", secure.base() + "/start", secure.base() + "/start"},
      {"given by the caller", secure.base() + "/hop", "http://caller.example/"},
  };
  for (const auto& c : cases) {
    auto seen_secure = secure.requests().size();
    auto seen_plain = plain.requests().size();
    auto got = fetch("GET", c.url, {{"Referer", "http://caller.example/"}});
    ASSERT_FALSE(got.error) << c.name << ": " << got.error->cause;
    EXPECT_EQ(got.url, plain.base() + "/end") << c.name;
    ASSERT_GT(secure.requests().size(), seen_secure) << c.name;
    ASSERT_EQ(plain.requests().size(), seen_plain + 1) << c.name;
    auto secure_last = secure.requests().back();
    EXPECT_NE(secure_last.find("referer: " + c.secure_referer + "\r\n"), std::string::npos) << c.name << "\n" << secure_last;
    auto end = plain.requests().back();
    EXPECT_EQ(end.find("referer"), std::string::npos) << c.name << "\n" << end;
  }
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
    ASSERT_FALSE(got.error) << c.name << ": " << got.error->cause;
    EXPECT_EQ(got.body(), c.body) << c.name;
    EXPECT_EQ(got.body_error.has_value(), c.breaks_off) << c.name;
  }
}

}  // namespace
}  // namespace quillmoor::http::testing
