#include "url/shown.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::url {
namespace {

// However an address is written, what is shown of it carries no user name or password.
TEST(Shown, LeavesOutCredentials) {
  struct Case {
    std::string input;
    std::string url;   // shown(parse(input)); "" when the input does not parse
    std::string text;  // shown_text(input)
  };
  const Case cases[] = {
      {"https://alice:secret@hub.example/models/a/b?x#f", "https://hub.example/models/a/b?x#f",
       "https://hub.example/models/a/b?x#f"},
      {"http://alice@hub.example:8080/", "http://hub.example:8080/", "http://hub.example:8080/"},
      {"http://hub.example/a@b?c@d#e@f", "http://hub.example/a@b?c@d#e@f", "http://hub.example/a@b?c@d#e@f"},
      {"http://a:b@c@hub.example/", "http://hub.example/", "http://hub.example/"},
      {"http:\\\\alice:secret@hub.example\\x", "http://hub.example/x", "http:\\\\hub.example\\x"},
      // Left out the scheme: "alice" reads as one, and the rest as a path.
      {"alice:secret@hub.example/models/a/b", "hub.example/models/a/b", "hub.example/models/a/b"},
      {"http://alice:secret@127.0.0.1:99999/m", "", "http://127.0.0.1:99999/m"},
      {"//alice:secret@hub.example/m", "", "//hub.example/m"},
      {"hub.example/models/a/b@c", "", "hub.example/models/a/b@c"},
      {"hub.example/x//a@b", "", "hub.example/x//a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input);
    EXPECT_EQ(parsed ? shown(*parsed) : std::string(), c.url);
    EXPECT_EQ(shown_text(c.input), c.text);
  }
}

}  // namespace
}  // namespace quillmoor::url
