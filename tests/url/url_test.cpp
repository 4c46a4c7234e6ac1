// What the program relies on: the model address, file and listing addresses built with the
// setters, redirect targets resolved against the current URL, and the parse errors it prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/hidden_icu.h"
#include "support/scratch_dir.h"
#include "url/url.h"

namespace quillmoor::url {
namespace {

Url must_parse(std::string_view text, const Url* base = nullptr) {
  ParseResult r = parse(text, base);
  EXPECT_TRUE(r) << text << ": " << (r ? std::string() : r.error().message);
  return r ? *r : Url{};
}

// Without ICU (hidden from a fresh copy of this test binary) a host with letters outside ASCII
// stops with the library's name instead of failing as an invalid name; an ASCII host needs no ICU.
TEST(UrlDeathTest, WithoutIcuAnInternationalHostStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const quillmoor::testing::ScratchDir scratch("url_");
  ::setenv("LD_LIBRARY_PATH", quillmoor::testing::broken_icu_path(scratch.path()).c_str(), 1);
  EXPECT_EXIT(std::exit(parse("https://HUB.example/models/a/b") ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse("https://例子.example/models/a/b"), ::testing::ExitedWithCode(101),
              "libicuuc\\.so\\.[0-9]+ cannot be loaded .*needed to read a host name with letters outside ASCII");
  ::unsetenv("LD_LIBRARY_PATH");
}

TEST(Url, SplitsModelAddressIntoComponents) {
  const Url u = must_parse("https://hub.example.com/models/01-ai/Yi-6B?x=1#f");
  EXPECT_EQ(u.href(), "https://hub.example.com/models/01-ai/Yi-6B?x=1#f");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "");
  EXPECT_EQ(u.password(), "");
  EXPECT_TRUE(u.has_host());
  EXPECT_EQ(u.host(), "hub.example.com");
  EXPECT_EQ(u.port(), std::nullopt);
  EXPECT_EQ(u.port_or_default(), 443);
  EXPECT_EQ(u.path(), "/models/01-ai/Yi-6B");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "f");
  EXPECT_TRUE(u.is_special());
  EXPECT_FALSE(u.has_opaque_path());
}

TEST(Url, SplitsCredentialsPortAndEmptyParts) {
  const Url u = must_parse("HTTP://us%20er:p@ss@[::1]:8080/?#");
  EXPECT_EQ(u.href(), "http://us%20er:p%40ss@[::1]:8080/?#");
  EXPECT_EQ(u.username(), "us%20er");
  EXPECT_EQ(u.password(), "p%40ss");
  EXPECT_EQ(u.host(), "[::1]");
  EXPECT_EQ(u.port(), 8080);
  EXPECT_EQ(u.path(), "/");
  EXPECT_EQ(u.query(), "");     // present but empty
  EXPECT_EQ(u.fragment(), "");  // present but empty
}

// The file address: one URL from the model address, path and query replaced for each file.
TEST(Url, FileAddressFromPathAndDownloadQuery) {
  struct Case {
    const char* path;
    const char* href;
  };
  const Case cases[] = {
      {"/01-ai/Yi-6B/a b/é.bin", "https://hub.example.com/01-ai/Yi-6B/a%20b/%C3%A9.bin?download=true#f"},
      {"01-ai/Yi-6B/c.bin", "https://hub.example.com/01-ai/Yi-6B/c.bin?download=true#f"},
      {"/01-ai/Yi-6B/x/../y/./z.bin", "https://hub.example.com/01-ai/Yi-6B/y/z.bin?download=true#f"},
      {"/a/b/%2e%2E/c", "https://hub.example.com/a/c?download=true#f"},
      // A '?' or '#' in a file name stays in the path; it must not start a query or fragment.
      {"/a/b/what?#.txt", "https://hub.example.com/a/b/what%3F%23.txt?download=true#f"},
      {"/a/b/50%.txt", "https://hub.example.com/a/b/50%.txt?download=true#f"},
      {"\\a\\b\\win.txt", "https://hub.example.com/a/b/win.txt?download=true#f"},
  };
  Url file = must_parse("https://hub.example.com/models/01-ai/Yi-6B?x=1#f");
  for (const Case& c : cases) {
    file.set_pathname(c.path);
    file.set_search("download=true");
    EXPECT_EQ(file.href(), c.href) << c.path;
    EXPECT_EQ(must_parse(file.href()).href(), file.href()) << c.path;
  }
}

TEST(Url, ListingAddressReplacesQueryAndKeepsIt) {
  Url u = must_parse("http://127.0.0.1:8000/models/a/b?x=1&y");
  u.set_search("json=true");
  EXPECT_EQ(u.href(), "http://127.0.0.1:8000/models/a/b?json=true");
  u.set_pathname("sub/dir");
  EXPECT_EQ(u.href(), "http://127.0.0.1:8000/sub/dir?json=true");
  u.set_search("?a=b c");
  EXPECT_EQ(u.query(), "a=b%20c");
  u.set_search("");
  EXPECT_EQ(u.query(), std::nullopt);
  EXPECT_EQ(u.href(), "http://127.0.0.1:8000/sub/dir");
}

TEST(Url, ResolvesRedirectLocations) {
  struct Case {
    const char* location;
    const char* href;
  };
  const Case cases[] = {
      {"../d", "https://hub.example.com/a/d"},
      {"/abs?q=1", "https://hub.example.com/abs?q=1"},
      {"?only", "https://hub.example.com/a/b/c?only"},
      {"#frag", "https://hub.example.com/a/b/c?x#frag"},
      {"", "https://hub.example.com/a/b/c?x"},
      {"//cdn.example.net/f", "https://cdn.example.net/f"},
      {"http://other.example:8080/x", "http://other.example:8080/x"},
      {"  next\t\n", "https://hub.example.com/a/b/next"},
  };
  const Url base = must_parse("https://hub.example.com/a/b/c?x#old");
  for (const Case& c : cases) EXPECT_EQ(must_parse(c.location, &base).href(), c.href) << c.location;
}

TEST(Url, PortOrDefaultFollowsScheme) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port, port_or_default;
  };
  const Case cases[] = {
      {"http://h/", std::nullopt, 80},   {"http://h:80/", std::nullopt, 80},
      {"https://h/", std::nullopt, 443}, {"https://h:8443/", 8443, 8443},
      {"https://h:0/", 0, 0},            {"ws://h/", std::nullopt, 80},
      {"wss://h/", std::nullopt, 443},   {"ftp://h/", std::nullopt, 21},
      {"file:///x", std::nullopt, std::nullopt},
      {"foo://h/", std::nullopt, std::nullopt},
      {"foo://h:80/", 80, 80},
  };
  for (const Case& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.port_or_default(), c.port_or_default) << c.input;
  }
}

TEST(Url, StripsCredentialsAndFragmentForReferer) {
  Url u = must_parse("https://user:secret@hub.example.com/a?q#frag");
  u.set_username("");
  u.set_password("");
  u.set_hash("");
  EXPECT_EQ(u.href(), "https://hub.example.com/a?q");
}

TEST(Url, FailuresCarryShortDescription) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"https://hub.example.com:99999/", "invalid port number"},
      {"https://hub.example.com:8o/", "invalid port number"},
      {"https://", "empty host"},
      {"https://user@/x", "empty host"},
      {"/models/01-ai/Yi-6B", "relative URL without a base"},
      {"hub.example.com/models", "relative URL without a base"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://0x100000000/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://hub example.com/", "invalid domain character"},
      {"https://hub%25.com/", "invalid domain character"},
      {"https://a\xE2\x80\x8D" "b.com/", "invalid international domain name"},
      {"foo://a<b/", "invalid host character"},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.error) << c.input;
  }
}

// Command lines and headers can carry bytes that are not UTF-8; they read as U+FFFD.
TEST(Url, IllFormedUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(must_parse("https://h/a\xFF" "b?\xC3#\xE2\x82").href(),
            "https://h/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
  EXPECT_EQ(parse("https://h\xFF.com/").error().message, "invalid international domain name");
}

TEST(Url, DomainToAscii) {
  struct Case {
    std::string domain;
    std::string ascii;  // empty: not a valid domain
    std::string error;
  };
  const Case cases[] = {
      {"Hub.Example.COM", "hub.example.com", ""},
      {"bücher.example", "xn--bcher-kva.example", ""},
      {"a b", "", "invalid domain character"},
      {"", "", "invalid international domain name"},
  };
  for (const Case& c : cases) {
    const auto r = domain_to_ascii(c.domain);
    EXPECT_EQ(r ? *r : "", c.ascii) << c.domain;
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.domain;
  }
}

}  // namespace
}  // namespace quillmoor::url
