#include "os/proxy_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::os {
namespace {

TEST(ProxyAnswer, CarriesBothSchemesExactly) {
  const SystemProxies cases[] = {
      {},
      {{1, "sys.example", 3128}, {1, "secure.example", std::nullopt}},
      {{0, "", 65535}, {1, std::string("a b\n\xE6\xA8\xA1 2 3\n", 12), 1}},  // a host that looks like framing
  };
  for (const auto& c : cases) {
    const std::string answer = encode_proxy_answer(c);
    SCOPED_TRACE(answer);
    auto back = decode_proxy_answer(answer);
    ASSERT_TRUE(back);
    for (auto [sent, got] : {std::pair{&c.http, &back->http}, std::pair{&c.https, &back->https}}) {
      EXPECT_EQ(got->enabled, sent->enabled);
      EXPECT_EQ(got->host, sent->host);
      EXPECT_EQ(got->port, sent->port);
    }
  }
  EXPECT_EQ(encode_proxy_answer({{1, "h", 80}, {}}), "1 80 1\nh0 0 0\n");
}

// Whatever the child sent, a broken or crafted answer gives no settings at all.
TEST(ProxyAnswer, RefusesWhatIsNotExactlyAnAnswer) {
  const char* const cases[] = {
      "",                                 // nothing
      "1 80 1\nh",                        // one scheme only
      "1 80 1\nh0 0 0\nx",                // bytes after the second
      "1 80 5\nh0 0 0\n",                 // a host longer than what is left
      "1 80 9\nh",                        // ... in the first, with nothing after it
      "1 80 1\nh0 0 0",                   // the second's line not ended
      "2 80 1\nh0 0 0\n",                 // enabled neither 0 nor 1
      "1 65536 1\nh0 0 0\n",              // a port out of range
      "1 -80 1\nh0 0 0\n",                // a sign
      "1 8a 1\nh0 0 0\n",                 // not a digit
      "1  80 1\nh0 0 0\n",                // an empty number
      "1 80 1234567890\nh0 0 0\n",        // more digits than a length can have
      "1 0000000080 1\nh0 0 0\n",         // ... even as leading zeros
      "1\t80 1\nh0 0 0\n",                // another separator
  };
  for (const char* answer : cases) EXPECT_FALSE(decode_proxy_answer(answer)) << answer;
}

}  // namespace
}  // namespace quillmoor::os
