#include "os/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace quillmoor::os {
namespace {

TEST(FatalDeathTest, WritesWordsAndCauseAndExits101) {
  EXPECT_EXIT(fatal("解析模型地址错误", "invalid port number"), ::testing::ExitedWithCode(101),
              "^解析模型地址错误: invalid port number\n$");
  EXPECT_EXIT(fatal("Failed building the Runtime", ""), ::testing::ExitedWithCode(101),
              "^Failed building the Runtime\n$");
}

// Status lines still sitting in a buffer must not be lost by the stop.
TEST(FatalDeathTest, FlushesStandardOutputFirst) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "fatal_stdout.txt";
  std::filesystem::remove(path);
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(3);
        std::printf("从缓存文件下载\n");
        std::cout << "[1/2] partial";
        fatal("words", "cause");
      },
      ::testing::ExitedWithCode(101), "words: cause");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "从缓存文件下载\n[1/2] partial");
}

}  // namespace
}  // namespace quillmoor::os
