// Requests on the wire and the redirect rules, against scripted loopback servers.
#include <gtest/gtest.h>

#include <mutex>

#include "support/fetch.h"
#include "support/script_server.h"
#include "support/sockets.h"

namespace quillmoor::http::testing {
namespace {

Reply ok(std::string body = "ok", std::string more = "") {
  return {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + more + "\r\n" + body};
}

Reply redirect(int status, const std::string& location) {
  return {"HTTP/1.1 " + std::to_string(status) + " R\r\nlocation: " + location + "\r\ncontent-length: 0\r\n\r\n"};
}

std::string path_of(const std::string& head) {
  auto sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

TEST(Wire, RequestShapes) {
  ScriptServer server([](const std::string&, int) { return ok(); });
  std::string host = "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    const char* method;
    std::string path;
    std::vector<Header> headers;
    std::string expected;
  } cases[] = {
      {"GET", "/models/a/b?json=true", {}, "GET /models/a/b?json=true HTTP/1.1\r\naccept: */*\r\n" + host + "\r\n"},
      {"HEAD", "/f/x.bin?download=true", {{"User-Agent", "qm/1"}},
       "HEAD /f/x.bin?download=true HTTP/1.1\r\nuser-agent: qm/1\r\naccept: */*\r\n" + host + "\r\n"},
      {"GET", "/f/x.bin?download=true", {{"User-Agent", "qm/1"}, {"Range", "bytes=100-"}},
       "GET /f/x.bin?download=true HTTP/1.1\r\nuser-agent: qm/1\r\nrange: bytes=100-\r\naccept: */*\r\n" + host +
           "\r\n"},
      {"GET", "/", {{"Accept", "text/html"}}, "GET / HTTP/1.1\r\naccept: text/html\r\n" + host + "\r\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto got = fetch(c.method, server.base() + c.path, c.headers);
    ASSERT_FALSE(got.error) << got.error->cause;
    ASSERT_EQ(server.requests().size(), i + 1);
    EXPECT_EQ(server.requests()[i], c.expected);
  }
}

TEST(Wire, RejectsUnsupportedScheme) {
  auto got = fetch("GET", "ftp://127.0.0.1/x");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->failure, Failure::scheme_refused);
  EXPECT_EQ(got.error->cause, R"(URL scheme is not allowed (scheme "ftp"))");
  EXPECT_EQ(got.error->url, "ftp://127.0.0.1/x");
}

TEST(Wire, ConnectionRefusedIsAConnectFailure) {
  std::uint16_t port;
  { ScriptServer gone([](const std::string&, int) { return ok(); }); port = gone.port(); }
  auto got = fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->failure, Failure::connect);
  EXPECT_EQ(got.error->url, "http://127.0.0.1:" + std::to_string(port) + "/");
}

// An error names the address it concerns, never with the user name and password it carries.
TEST(Wire, ErrorsNeverCarryCredentials) {
  ScriptServer cut([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc"}; });
  std::uint16_t dead;
  { ScriptServer gone([](const std::string&, int) { return ok(); }); dead = gone.port(); }
  const std::string at_dead = "127.0.0.1:" + std::to_string(dead);
  const std::string at_cut = "127.0.0.1:" + std::to_string(cut.port());
  struct Case {
    std::string url;
    std::string shown;
    std::string cause;
    Failure failure;
  } cases[] = {
      {"ftp://alice:secret@127.0.0.1/x", "ftp://127.0.0.1/x", R"(URL scheme is not allowed (scheme "ftp"))",
       Failure::scheme_refused},
      {"http://alice:secret@" + at_dead + "/x", "http://" + at_dead + "/x",
       "cannot connect to " + at_dead + ": Connection refused", Failure::connect},
      {"http://alice:secret@" + at_cut + "/x", "http://" + at_cut + "/x",
       "connection closed before the end of the body (6 bytes missing)", Failure::body_cut_short},
  };
  for (const auto& c : cases) {
    auto got = fetch("GET", c.url);
    const auto& error = got.error ? got.error : got.body_error;
    ASSERT_TRUE(error) << c.url;
    EXPECT_EQ(error->url, c.shown);
    EXPECT_EQ(error->cause, c.cause);
    EXPECT_EQ(error->failure, c.failure) << c.url;
  }
}

TEST(Wire, ReachesIpv6Literal) {
  std::unique_ptr<ScriptServer> server;
  try {
    server = std::make_unique<ScriptServer>([](const std::string&, int) { return ok("six"); }, std::nullopt, true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  auto got = fetch("GET", server->base() + "/v6");
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "six");
  EXPECT_NE(server->requests()[0].find("host: [::1]:"), std::string::npos);
}

// A peer gone without closing must not hold a request for ever: every connection the client
// opens, to an address, to a name whose addresses are raced, and the one a redirect leads to,
// probes an idle peer after 60 s, 6 times 10 s apart.
TEST(Wire, EveryConnectionProbesAnIdlePeer) {
  using quillmoor::testing::KeepAlive;
  std::mutex mutex;
  std::vector<std::vector<KeepAlive>> seen;  // per request: the client's sockets to the server asked
  auto record = [&](const std::uint16_t& port) {
    std::lock_guard lock(mutex);
    seen.push_back(quillmoor::testing::keepalive_of_sockets_to(port));
  };
  std::uint16_t plain_port = 0, tls_port = 0, hop_port = 0;
  ScriptServer plain([&](const std::string&, int) { return record(plain_port), ok(); });
  ScriptServer tls([&](const std::string&, int) { return record(tls_port), ok(); },
                   TlsFiles{test_cert_dir() + "/localhost.pem", test_cert_dir() + "/localhost.key"});
  ScriptServer hop([&](const std::string&, int) { return record(hop_port), redirect(302, plain.base() + "/there"); });
  plain_port = plain.port();
  tls_port = tls.port();
  hop_port = hop.port();
  for (const std::string& url : {plain.base() + "/a", tls.base() + "/b", hop.base() + "/c"}) {
    auto got = fetch("GET", url);
    ASSERT_FALSE(got.error) << url << ": " << got.error->cause;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& sockets : seen) {
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0], (KeepAlive{1, 60, 10, 6}));
  }
}

TEST(Redirects, NineArePassedTheTenthFails) {
  ScriptServer server([](const std::string& head, int) {
    int n = std::stoi(path_of(head).substr(3));
    return n == 9 ? ok("end") : redirect(302, "/r/" + std::to_string(n + 1));
  });
  auto got = fetch("GET", server.base() + "/r/0");
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "end");
  EXPECT_EQ(got.url, server.base() + "/r/9");

  server.set_script([](const std::string& head, int) {
    int n = std::stoi(path_of(head).substr(3));
    return n == 10 ? ok("end") : redirect(302, "/r/" + std::to_string(n + 1));
  });
  got = fetch("GET", server.base() + "/r/0");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->failure, Failure::too_many_redirects);
  // Named by the address asked, with the limit and the hop that went past it.
  EXPECT_EQ(got.error->url, server.base() + "/r/0");
  EXPECT_EQ(got.error->cause, "too many redirects (the limit is 9; the 10th redirect came from " + server.base() + "/r/9)");
}

TEST(Redirects, MethodByStatus) {
  struct Case {
    int status;
    const char* method;
    const char* next_method;
  } cases[] = {
      {301, "POST", "GET"}, {302, "POST", "GET"}, {303, "PUT", "GET"},   {303, "HEAD", "HEAD"},
      {302, "HEAD", "HEAD"}, {307, "POST", "POST"}, {308, "DELETE", "DELETE"},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&, int i) { return i == 0 ? redirect(c.status, "/next") : ok(""); });
    auto got = fetch(c.method, server.base() + "/first", {{"content-type", "text/plain"}});
    ASSERT_FALSE(got.error) << got.error->cause;
    auto second = server.requests().at(1);
    EXPECT_EQ(second.substr(0, second.find(' ')), c.next_method) << c.status << " " << c.method;
    bool content_type_kept = second.find("content-type:") != std::string::npos;
    EXPECT_EQ(content_type_kept, c.status == 307 || c.status == 308) << c.status;
  }
}

TEST(Redirects, RefererAndHeadersToAnotherOrigin) {
  ScriptServer other([](const std::string&, int) { return ok("there"); });
  ScriptServer first([&](const std::string&, int) { return redirect(302, other.base() + "/b"); });
  std::string start = "http://user:secret@127.0.0.1:" + std::to_string(first.port()) + "/a?q=1#frag";
  auto got = fetch("GET", start,
                   {{"User-Agent", "qm/1"}, {"Range", "bytes=7-"}, {"Authorization", "Bearer t"},
                    {"Cookie", "c=1"}, {"Cookie2", "x"}, {"WWW-Authenticate", "w"}, {"X-Other", "kept"}});
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "there");
  EXPECT_EQ(other.requests().at(0),
            "GET /b HTTP/1.1\r\nuser-agent: qm/1\r\nrange: bytes=7-\r\nx-other: kept\r\naccept: */*\r\n"
            "referer: http://127.0.0.1:" + std::to_string(first.port()) + "/a?q=1\r\n"
            "host: 127.0.0.1:" + std::to_string(other.port()) + "\r\n\r\n");
}

TEST(Redirects, SameOriginKeepsCredentialsAndReplacesReferer) {
  ScriptServer server([](const std::string& head, int) {
    auto path = path_of(head);
    if (path == "/a") return redirect(301, "/b#x");
    if (path == "/b") return redirect(307, "/c");
    return ok();
  });
  auto got = fetch("GET", server.base() + "/a", {{"Authorization", "Bearer t"}, {"Referer", "http://old/"}});
  ASSERT_FALSE(got.error) << got.error->cause;
  auto third = server.requests().at(2);
  EXPECT_NE(third.find("authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(third.find("referer: " + server.base() + "/b\r\n"), std::string::npos) << third;
  EXPECT_EQ(third.find("http://old/"), std::string::npos);
}

TEST(Redirects, UnusableLocationIsTheAnswer) {
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"missing", "HTTP/1.1 302 Found\r\ncontent-length: 4\r\n\r\nbody"},
      {"unparsable", "HTTP/1.1 302 Found\r\nlocation: http://[bad/\r\ncontent-length: 4\r\n\r\nbody"},
      {"not utf-8", "HTTP/1.1 302 Found\r\nlocation: /\xC3(\r\ncontent-length: 4\r\n\r\nbody"},
      {"not a redirect status", "HTTP/1.1 300 Choices\r\nlocation: /x\r\ncontent-length: 4\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&, int) { return Reply{c.reply}; });
    auto got = fetch("GET", server.base() + "/", {}, {"location"});
    ASSERT_FALSE(got.error) << c.name << ": " << got.error->cause;
    EXPECT_EQ(got.status, c.reply.substr(9, 3) == "302" ? 302u : 300u) << c.name;
    EXPECT_EQ(got.body(), "body") << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(Redirects, ToAnotherSchemeIsRefused) {
  ScriptServer server([](const std::string&, int) { return redirect(302, "ftp://127.0.0.1/x"); });
  auto got = fetch("GET", server.base() + "/");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->failure, Failure::scheme_refused);
}

TEST(Redirects, SameOriginReusesTheConnection) {
  ScriptServer server([](const std::string& head, int) {
    Reply r = path_of(head) == "/a" ? redirect(302, "/b") : ok("fine");
    r.close = false;
    return r;
  });
  auto got = fetch("GET", server.base() + "/a");
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "fine");
  EXPECT_EQ(server.connections(), 1);
}

TEST(Redirects, RedirectBodyNotYetSentIsNotAwaited) {
  // The redirect declares a body it never sends and keeps the connection open: the follow-up
  // must not wait for it.
  ScriptServer server([](const std::string& head, int) {
    if (path_of(head) == "/a") return Reply{"HTTP/1.1 302 Found\r\nlocation: /b\r\ncontent-length: 5\r\n\r\n", false};
    return ok("fine");
  });
  auto got = fetch("GET", server.base() + "/a");
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "fine");
  EXPECT_EQ(server.connections(), 2);
}

TEST(Redirects, RetriesOnceWhenTheKeptConnectionWasClosed) {
  // The redirect answer looks reusable but the server closes right after it.
  ScriptServer server([](const std::string& head, int) { return path_of(head) == "/a" ? redirect(302, "/b") : ok("fine"); });
  auto got = fetch("GET", server.base() + "/a");
  ASSERT_FALSE(got.error) << got.error->cause;
  EXPECT_EQ(got.body(), "fine");
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace quillmoor::http::testing
