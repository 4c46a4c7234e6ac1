#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmoor::http {
namespace {

using Env = std::map<std::string, std::string>;

env::Environment getenv_of(const Env& env) { return env::fixed_environment({env.begin(), env.end()}); }

std::string href(const std::optional<Proxy>& p) { return p ? std::string(p->url.href()) : "-"; }
std::string auth(const std::optional<Proxy>& p) { return p && p->authorization ? *p->authorization : "-"; }

TEST(ProxyTable, FromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    std::string http, https, https_auth;
  } cases[] = {
      {"nothing", {}, "-", "-", "-"},
      {"upper case first", {{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1/", "-", "-"},
      {"lower case when upper is unusable", {{"HTTP_PROXY", "  "}, {"http_proxy", "http://b:2"}}, "http://b:2/", "-", "-"},
      {"CGI ignores HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}, {"HTTPS_PROXY", "http://c:3"}},
       "-", "http://c:3/", "-"},
      {"ALL_PROXY replaces", {{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://c:3"}, {"ALL_PROXY", "http://all:9"}},
       "http://all:9/", "http://all:9/", "-"},
      {"all_proxy when ALL_PROXY is SOCKS", {{"ALL_PROXY", "socks5://s:1080"}, {"all_proxy", "http://low:7"}},
       "http://low:7/", "http://low:7/", "-"},
      {"invalid ALL_PROXY keeps the rest", {{"HTTPS_PROXY", "http://c:3"}, {"ALL_PROXY", "socks5h://s:1"}}, "-", "http://c:3/", "-"},
      {"no scheme means http", {{"HTTPS_PROXY", "host:3128"}}, "-", "http://host:3128/", "-"},
      {"address without scheme", {{"HTTPS_PROXY", "10.0.0.1:3128"}}, "-", "http://10.0.0.1:3128/", "-"},
      {"SOCKS is ignored", {{"HTTPS_PROXY", "socks5://h:1080"}}, "-", "-", "-"},
      {"https proxy", {{"HTTPS_PROXY", "https://sp:8443"}}, "-", "https://sp:8443/", "-"},
      {"credentials percent-decoded", {{"HTTPS_PROXY", "http://us%40er:p%3Ass@h:1"}}, "-", "http://us%40er:p%3Ass@h:1/",
       "Basic dXNAZXI6cDpzcw=="},
      {"user without password", {{"HTTPS_PROXY", "http://user@h:1"}}, "-", "http://user@h:1/", "-"},
      {"not text", {{"HTTPS_PROXY", "http://h\xff:1"}}, "-", "-", "-"},
      {"no host", {{"HTTPS_PROXY", "http://"}}, "-", "-", "-"},
  };
  for (const auto& c : cases) {
    auto table = proxy_table_from_env(getenv_of(c.env));
    EXPECT_EQ(href(table.http), c.http) << c.name;
    EXPECT_EQ(href(table.https), c.https) << c.name;
    EXPECT_EQ(auth(table.https), c.https_auth) << c.name;
  }
}

TEST(ProxyTable, SystemSettingsOnlyWhenTheEnvironmentNamesNone) {
  os::SystemProxies system{{1, "sys", 3128}, {1, "sys", 3129}};
  bool asked = false;
  auto settings = [&] {
    asked = true;
    return system;
  };
  Env env = {{"HTTPS_PROXY", "http://env:1"}};
  auto table = build_proxy_table(getenv_of(env), settings);
  EXPECT_FALSE(asked);
  EXPECT_EQ(href(table.http), "-");
  EXPECT_EQ(href(table.https), "http://env:1/");

  Env none;
  table = build_proxy_table(getenv_of(none), settings);
  EXPECT_EQ(href(table.http), "http://sys:3128/");
  EXPECT_EQ(href(table.https), "http://sys:3129/");
}

TEST(ProxyTable, SystemSettingsAsText) {
  struct Case {
    os::SystemProxies system;
    std::string text;
  } cases[] = {
      {{{1, "h", 80}, {1, "s", 443}}, "http=h:80;https=s:443"},
      {{{1, "h", std::nullopt}, {0, "s", 443}}, "http=h"},
      {{{2, "h", 80}, {1, "", 443}}, ""},
      {{{0, "h", 80}, {1, "s", 1}}, "https=s:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_proxy_list(c.system), c.text);
}

TEST(ProxyTable, ProxyListText) {
  struct Case {
    const char* text;
    std::string http, https;
  } cases[] = {
      {"http=h:81;https=s:443", "http://h:81/", "http://s:443/"},
      {"https=https://s:443", "-", "https://s/"},
      {"http=h:80;https", "-", "-"},
      {"http=h:80;https=s=1", "-", "-"},
      {"http=h:80;", "-", "-"},
      {"http=socks5://h:1;https=s:2", "-", "http://s:2/"},
      {"", "-", "-"},
  };
  for (const auto& c : cases) {
    auto table = parse_proxy_list(c.text);
    EXPECT_EQ(href(table.http), c.http) << c.text;
    EXPECT_EQ(href(table.https), c.https) << c.text;
  }
}

TEST(NoProxy, Matching) {
  struct Case {
    const char* list;
    const char* host;
    bool excluded;
  } cases[] = {
      {".d.example", "d.example", true},       {".d.example", "a.d.example", true},
      {".d.example", "xd.example", false},     {"d.example", "d.example", true},
      {"d.example", "a.b.d.example", true},    {"d.example", "xd.example", false},
      {"*", "anything.example", true},         {"*", "10.1.2.3", true},
      {"10.0.0.0/8", "10.1.2.3", true},        {"10.0.0.0/8", "11.0.0.1", false},
      {"::1/128", "[::1]", true},              {"::1/128", "[::2]", false},
      {"fd00::/8", "[fd12::1]", true},         {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},   {" a.example , b.example ", "b.example", true},
      {"127.0.0.1", "localhost", false},       {"localhost", "127.0.0.1", false},
      {"", "h.example", false},                {"10.0.0.0/33", "10.0.0.0/33", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded(parse_no_proxy(c.list), c.host), c.excluded) << c.list << " " << c.host;
}

TEST(NoProxy, VariableChoice) {
  struct Case {
    Env env;
    const char* host;
    bool excluded;
  } cases[] = {
      {{{"no_proxy", "h.example"}}, "h.example", true},
      {{{"NO_PROXY", ""}, {"no_proxy", "h.example"}}, "h.example", false},
      {{{"NO_PROXY", "\xff"}, {"no_proxy", "h.example"}}, "h.example", true},
      {{{"NO_PROXY", "other.example"}, {"no_proxy", "h.example"}}, "h.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded(no_proxy_from_env(getenv_of(c.env)), c.host), c.excluded);
}

TEST(NoProxy, ProxyForUrl) {
  Env env = {{"HTTP_PROXY", "http://p:1"}};
  auto table = proxy_table_from_env(getenv_of(env));
  auto u = [](const char* s) { return *url::parse(s); };
  EXPECT_NE(proxy_for(table, {}, u("http://h.example/")), nullptr);
  EXPECT_EQ(proxy_for(table, {}, u("https://h.example/")), nullptr);
  EXPECT_EQ(proxy_for(table, parse_no_proxy(".example"), u("http://h.example/")), nullptr);
}

}  // namespace
}  // namespace quillmoor::http
