#include "http/request.h"

#include <gtest/gtest.h>

namespace quillmoor::http {
namespace {

url::Url parse(const std::string& text) { return *url::parse(text); }

TEST(RequestHead, HostTargetAndOrder) {
  struct Case {
    const char* url;
    bool absolute;
    const char* expected;
  } cases[] = {
      {"http://h.example/a/b?x=1#frag", false, "GET /a/b?x=1 HTTP/1.1\r\nk: v\r\nhost: h.example\r\n\r\n"},
      {"https://h.example:443/", false, "GET / HTTP/1.1\r\nk: v\r\nhost: h.example\r\n\r\n"},
      {"http://h.example:8080/p", false, "GET /p HTTP/1.1\r\nk: v\r\nhost: h.example:8080\r\n\r\n"},
      {"https://[::1]:8443/p?", false, "GET /p? HTTP/1.1\r\nk: v\r\nhost: [::1]:8443\r\n\r\n"},
      {"http://h.example/a?q#frag", true, "GET http://h.example/a?q HTTP/1.1\r\nk: v\r\nhost: h.example\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_head("GET", parse(c.url), c.absolute, {{"k", "v"}}, {}), c.expected) << c.url;
  }
}

TEST(RequestHead, ExtraHeadersGoBeforeHost) {
  EXPECT_EQ(request_head("GET", parse("http://h.example/"), true, {{"accept", "*/*"}},
                         {{"proxy-authorization", "Basic dTpw"}}),
            "GET http://h.example/ HTTP/1.1\r\naccept: */*\r\nproxy-authorization: Basic dTpw\r\n"
            "host: h.example\r\n\r\n");
}

TEST(RequestUrl, OnlyHttpAndHttpsWithHost) {
  EXPECT_TRUE(check_request_url(parse("http://h.example/")));
  EXPECT_TRUE(check_request_url(parse("https://h.example/")));
  // The scheme as read is named: for "alice:secret@host" it is the word before the first colon,
  // and the password stays out.
  struct Case {
    const char* url;
    const char* scheme;
  } cases[] = {
      {"ftp://h.example/", "ftp"},      {"file:///etc/passwd", "file"},         {"data:text/plain,x", "data"},
      {"ws://h.example/", "ws"},        {"bob:hunter2@127.0.0.1/m/a", "bob"}, {"LocalHost:8080/m", "localhost"},
  };
  for (const auto& c : cases) {
    auto checked = check_request_url(parse(c.url));
    ASSERT_FALSE(checked) << c.url;
    EXPECT_EQ(checked.error().failure, Failure::scheme_refused) << c.url;
    EXPECT_EQ(checked.error().cause, "URL scheme is not allowed (scheme \"" + std::string(c.scheme) + "\")") << c.url;
    EXPECT_EQ((checked.error().url + checked.error().cause).find("hunter2"), std::string::npos) << c.url;
  }
}

TEST(RequestHeaders, RejectsLineBreaksAndBadNames) {
  EXPECT_TRUE(check_headers({{"user-agent", "a b/1.0"}, {"range", "bytes=0-"}}));
  EXPECT_FALSE(check_headers({{"x", "a\r\nhost: evil"}}));
  EXPECT_FALSE(check_headers({{"bad name", "v"}}));
  EXPECT_FALSE(check_headers({{"", "v"}}));
}

TEST(RequestHeaders, ListOperations) {
  auto list = lower_cased({{"User-Agent", "u"}, {"RANGE", "r"}});
  EXPECT_EQ(list[0].name, "user-agent");
  EXPECT_EQ(list[1].name, "range");
  EXPECT_TRUE(has_header(list, "Range"));
  set_header(list, "referer", "a");
  set_header(list, "Referer", "b");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].value, "b");
  remove_header(list, "USER-AGENT");
  EXPECT_EQ(list.front().name, "range");
}

}  // namespace
}  // namespace quillmoor::http
