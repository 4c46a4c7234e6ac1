#include "url/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::url {
namespace {

// What a connection is made to and kept under, from the address as parsed.
TEST(Origin, HostAsConnectionsTakeIt) {
  struct Case {
    std::string input;
    std::string host;  // unbracketed
    bool literal;
    std::string key;
  };
  const Case cases[] = {
      {"https://hub.example/models/a/b", "hub.example", false, "https://hub.example:443"},
      {"http://hub.example:8080/x?y#z", "hub.example", false, "http://hub.example:8080"},
      {"http://[::1]:81/", "::1", true, "http://[::1]:81"},
      {"https://[::ffff:10.0.0.1]/", "::ffff:a00:1", true, "https://[::ffff:a00:1]:443"},
      // Every IPv4 spelling a URL accepts is serialised as four decimal parts.
      {"http://0x7f.1/", "127.0.0.1", true, "http://127.0.0.1:80"},
      {"http://1.2.3.4.example/", "1.2.3.4.example", false, "http://1.2.3.4.example:80"},
      {"http://alice:secret@hub.example/", "hub.example", false, "http://hub.example:80"},
      {"foo://[::1]:7/", "::1", true, "foo://[::1]:7"},
      {"foo://opaque/", "opaque", false, "foo://opaque:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(unbracketed(parsed->host()), c.host);
    EXPECT_EQ(is_ip_literal(parsed->host()), c.literal);
    EXPECT_EQ(origin_key(*parsed), c.key);
  }
  EXPECT_EQ(unbracketed("["), "[");
  EXPECT_EQ(unbracketed("[]"), "");
}

}  // namespace
}  // namespace quillmoor::url
