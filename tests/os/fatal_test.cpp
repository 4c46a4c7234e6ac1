/*
 * Checks what a process leaves behind when fatal stops it: the message on standard error, exit
 * code 101, flushed output and removed directories. Each stop runs in a death test's child
 * process, so the parent lives on to look at the files afterwards. A child's redirected stdout
 * does not affect the parent.
 */
#include "os/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "os/directory.h"
#include "support/scratch_dir.h"

namespace quillmoor::os {
namespace {

TEST(FatalDeathTest, WritesWordsAndCauseAndExits101) {
  EXPECT_EXIT(fatal("解析模型地址错误", "invalid port number"), ::testing::ExitedWithCode(101),
              "^解析模型地址错误: invalid port number\n$");
  // An empty cause drops the colon and space too, leaving only the words and the newline.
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
  // Stdout redirected to a file is fully buffered, so text this short reaches the disk only once
  // something flushes it.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "从缓存文件下载\n[1/2] partial");
}

// Directories made ahead of need are taken back by the stop while they are set for it, and only then.
TEST(FatalDeathTest, TakesBackTheDirectoriesSetForIt) {
  const quillmoor::testing::ScratchDir scratch("fatal_");
  const std::filesystem::path top = scratch.path() / "top";
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "set" : "set, then cleared");
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(top);
    EXPECT_EXIT(
        {
          auto dir = Directory::open(top.string());
          std::vector<MadeDirectory> made;
          if (!dir || !dir->make_directories("a/b", &made)) std::_Exit(3);
          remove_on_fatal_stop(&made);
          if (!set) remove_on_fatal_stop(nullptr);
          fatal("words", "cause");
        },
        ::testing::ExitedWithCode(101), "words: cause");
    // With the list set both levels must go, not just the deepest; with it cleared both must stay.
    EXPECT_EQ(std::filesystem::exists(top / "a/b"), !set);
    EXPECT_EQ(std::filesystem::exists(top / "a"), !set);
  }
}

}  // namespace
}  // namespace quillmoor::os
