#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmoor::http {
namespace {

using Env = std::map<std::string, std::string>;

env::Environment getenv_of(const Env& env) { return env::fixed_environment({env.begin(), env.end()}); }

std::string href(const std::optional<Proxy>& p) { return p ? std::string(p->url.href()) : "-"; }
std::string auth(const std::optional<Proxy>& p) { return p && p->authorization ? *p->authorization : "-"; }

// The variables skipped, as "NAME(scheme)" or "NAME(no address)", in the order read.
std::string skipped_text(const std::vector<SkippedProxy>& skipped) {
  std::string out;
  for (const auto& s : skipped) out += (out.empty() ? "" : " ") + s.variable + "(" + (s.scheme.empty() ? "no address" : s.scheme) + ")";
  return out;
}

TEST(ProxyTable, FromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    std::string http, https, https_auth;
    std::string skipped = "";  // the variables read whose values name no usable proxy
  } cases[] = {
      {"nothing", {}, "-", "-", "-"},
      {"upper case first", {{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1/", "-", "-"},
      {"lower case when upper is unusable", {{"HTTP_PROXY", "  "}, {"http_proxy", "http://b:2"}}, "http://b:2/", "-", "-"},
      {"lower case when upper is SOCKS", {{"HTTP_PROXY", "socks4://a:1"}, {"http_proxy", "http://b:2"}}, "http://b:2/", "-",
       "-", "HTTP_PROXY(socks4)"},
      // Only the variables read count: the lower-case one is never looked at here.
      {"an unusable variable not read", {{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "socks5://b:2"}}, "http://a:1/", "-",
       "-"},
      {"CGI ignores HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "socks5://a:1"}, {"http_proxy", "http://b:2"}, {"HTTPS_PROXY", "http://c:3"}},
       "-", "http://c:3/", "-"},
      {"ALL_PROXY replaces", {{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://c:3"}, {"ALL_PROXY", "http://all:9"}},
       "http://all:9/", "http://all:9/", "-"},
      {"all_proxy when ALL_PROXY is SOCKS", {{"ALL_PROXY", "socks5://s:1080"}, {"all_proxy", "http://low:7"}},
       "http://low:7/", "http://low:7/", "-", "ALL_PROXY(socks5)"},
      {"invalid ALL_PROXY keeps the rest", {{"HTTPS_PROXY", "http://c:3"}, {"ALL_PROXY", "socks5h://s:1"}}, "-", "http://c:3/", "-",
       "ALL_PROXY(socks5h)"},
      {"no scheme means http", {{"HTTPS_PROXY", "host:3128"}}, "-", "http://host:3128/", "-"},
      {"address without scheme", {{"HTTPS_PROXY", "10.0.0.1:3128"}}, "-", "http://10.0.0.1:3128/", "-"},
      {"SOCKS is ignored", {{"HTTPS_PROXY", "socks5://h:1080"}}, "-", "-", "-", "HTTPS_PROXY(socks5)"},
      {"https proxy", {{"HTTPS_PROXY", "https://sp:8443"}}, "-", "https://sp:8443/", "-"},
      {"credentials percent-decoded", {{"HTTPS_PROXY", "http://us%40er:p%3Ass@h:1"}}, "-", "http://us%40er:p%3Ass@h:1/",
       "Basic dXNAZXI6cDpzcw=="},
      {"user without password", {{"HTTPS_PROXY", "http://user@h:1"}}, "-", "http://user@h:1/", "-"},
      {"not text", {{"HTTPS_PROXY", "http://h\xff:1"}}, "-", "-", "-", "HTTPS_PROXY(no address)"},
      {"no host", {{"HTTPS_PROXY", "http://"}}, "-", "-", "-", "HTTPS_PROXY(no address)"},
      {"no URL at all", {{"https_proxy", "http://[::1"}, {"all_proxy", "\t"}}, "-", "-", "-", "https_proxy(no address)"},
      {"each of several", {{"HTTPS_PROXY", "ftp://f:21"}, {"https_proxy", "http://[x"}, {"ALL_PROXY", "socks://s:1"}},
       "-", "-", "-", "HTTPS_PROXY(ftp) https_proxy(no address) ALL_PROXY(socks)"},
  };
  for (const auto& c : cases) {
    std::vector<SkippedProxy> skipped;
    auto table = proxy_table_from_env(getenv_of(c.env), &skipped);
    EXPECT_EQ(href(table.http), c.http) << c.name;
    EXPECT_EQ(href(table.https), c.https) << c.name;
    EXPECT_EQ(auth(table.https), c.https_auth) << c.name;
    EXPECT_EQ(skipped_text(skipped), c.skipped) << c.name;
  }
}

// The line says what was wrong and where the requests the variable was meant for go instead,
// by the table as it was built, never with the proxy's credentials.
TEST(ProxyTable, SkippedVariableNote) {
  const ProxyTable none;
  ProxyTable both;
  both.http = parse_proxy("http://user:secret@p:3128");
  both.https = parse_proxy("https://q:8443");
  ProxyTable http_only;
  http_only.http = parse_proxy("p:3128");
  struct Case {
    SkippedProxy skipped;
    const ProxyTable& table;
    std::string note;
  } cases[] = {
      {{"ALL_PROXY", "socks5"}, none,
       "ALL_PROXY is skipped: it names a socks5 proxy, and only http and https proxies are used; requests go direct"},
      {{"all_proxy", ""}, none, "all_proxy is skipped: its value is not a proxy address; requests go direct"},
      {{"ALL_PROXY", "socks5"}, http_only,
       "ALL_PROXY is skipped: it names a socks5 proxy, and only http and https proxies are used; http requests go "
       "through http://p:3128 and https requests go direct"},
      {{"ALL_PROXY", ""}, both,
       "ALL_PROXY is skipped: its value is not a proxy address; http requests go through http://p:3128 and https "
       "requests go through https://q:8443"},
      {{"HTTPS_PROXY", ""}, http_only, "HTTPS_PROXY is skipped: its value is not a proxy address; https requests go direct"},
      {{"https_proxy", "socks4"}, both,
       "https_proxy is skipped: it names a socks4 proxy, and only http and https proxies are used; https requests go "
       "through https://q:8443"},
      {{"HTTP_PROXY", ""}, both, "HTTP_PROXY is skipped: its value is not a proxy address; http requests go through http://p:3128"},
      {{"http_proxy", ""}, none, "http_proxy is skipped: its value is not a proxy address; http requests go direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(skipped_proxy_note(c.skipped, c.table), c.note) << c.skipped.variable;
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

  // A variable skipped fills no entry: the system's settings stand, and the note says so.
  Env socks = {{"ALL_PROXY", "socks5://s:1080"}};
  std::vector<SkippedProxy> skipped;
  table = build_proxy_table(getenv_of(socks), settings, &skipped);
  EXPECT_EQ(href(table.http), "http://sys:3128/");
  ASSERT_EQ(skipped, (std::vector<SkippedProxy>{{"ALL_PROXY", "socks5"}}));
  EXPECT_EQ(skipped_proxy_note(skipped[0], table),
            "ALL_PROXY is skipped: it names a socks5 proxy, and only http and https proxies are used; http requests go "
            "through http://sys:3128 and https requests go through http://sys:3129");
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
