#include "cli/suggest.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::cli {
namespace {

TEST(Suggest, JaroSimilarity) {
  struct Case {
    std::string a, b;
    double want;
  };
  const Case cases[] = {
      {"", "", 1.0},
      {"", "m", 0.0},
      {"m", "m", 1.0},
      {"x", "m", 0.0},
      {"model", "m", 11.0 / 15.0},
      {"model", "o", 11.0 / 15.0},
      {"MARTHA", "MARHTA", 17.0 / 18.0},  // one transposition
      {"DIXON", "DICKSONX", 0.7666666666666666},
      {"verion", "version", (6.0 / 6.0 + 6.0 / 7.0 + 1.0) / 3.0},
      {"é", "é", 1.0},  // compared as characters, not bytes
      {"hé", "ha", 2.0 / 3.0},  // two characters each, not three bytes
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(jaro(c.a, c.b), c.want, 1e-9) << c.a << " / " << c.b;
    EXPECT_NEAR(jaro(c.b, c.a), c.want, 1e-9) << c.b << " / " << c.a;
  }
}

TEST(Suggest, PicksBestAboveThresholdAndTiesGoLater) {
  struct Case {
    std::string name;
    std::string want;  // empty: no suggestion
  };
  const Case cases[] = {
      {"verion", "version"},
      {"hlp", "help"},
      {"Help", "help"},
      {"mm", "m"},
      {"vv", "v"},
      {"model", "o"},  // ties with "m" at 0.733; the later name wins
      {"moxx", "o"},   // "m" and "o" tie at 0.75
      {"mo", "m"},     // "o" falls outside the match window
      {"x", ""},
      {"", ""},
      {"mx", "m"},
      {"vrsn", "v"},        // 0.75 beats 0.726 against "version"
      {"hxxp", ""},         // 0.667 against "help"
  };
  for (const Case& c : cases) {
    const auto got = suggest_long(c.name);
    EXPECT_EQ(got.value_or(""), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmoor::cli
