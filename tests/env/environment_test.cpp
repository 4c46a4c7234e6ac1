#include "env/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmoor::env {
namespace {

// The colour rules tell a variable set to "" from one that is unset; the reader must too.
TEST(Environment, ProcessTellsEmptyFromUnset) {
  ::setenv("QUILLMOOR_TEST_SET", "a value", 1);
  ::setenv("QUILLMOOR_TEST_EMPTY", "", 1);
  ::unsetenv("QUILLMOOR_TEST_UNSET");
  const Environment environment = process_environment();
  EXPECT_EQ(environment("QUILLMOOR_TEST_SET"), "a value");
  EXPECT_EQ(environment("QUILLMOOR_TEST_EMPTY"), "");
  EXPECT_EQ(environment("QUILLMOOR_TEST_UNSET"), std::nullopt);
  // A name given as a view into a longer text stops where the view does.
  const std::string_view name = std::string_view("QUILLMOOR_TEST_SET_AND_MORE").substr(0, 18);
  EXPECT_EQ(environment(name), "a value");
}

}  // namespace
}  // namespace quillmoor::env
