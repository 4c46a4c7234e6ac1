// The save directory as the run holds it, confining the process as it goes: to writing beneath
// the nearest existing parent until the directory is made, and beneath the directory itself once
// it is open. Each case runs in a child, since a confinement lasts as long as its process.
#include "download/save_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;

// Whether a new file can be made at `path` now.
bool can_create(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class SaveDirConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 0)
      GTEST_SKIP() << "this kernel has no Landlock (or it is disabled)";
    fs::create_directories(top_);
    fs::create_directories(outside_);
  }

  // Runs `steps` in a child; each gives whether it went as expected. The failed steps' numbers.
  std::vector<int> in_child(const std::vector<std::function<bool()>>& steps) {
    int results[2];
    EXPECT_EQ(::pipe(results), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(results[0]);
      for (int i = 0; i < static_cast<int>(steps.size()); ++i)
        if (!steps[static_cast<std::size_t>(i)]() && ::write(results[1], &i, sizeof i) != sizeof i) ::_exit(1);
      ::_exit(0);
    }
    ::close(results[1]);
    std::vector<int> failed;
    for (int i; ::read(results[0], &i, sizeof i) == sizeof i;) failed.push_back(i);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return failed;
  }

  quillmoor::testing::ScratchDir scratch_{"save_dir_"};
  fs::path top_ = scratch_.path() / "top", outside_ = scratch_.path() / "outside";
};

TEST_F(SaveDirConfinement, NarrowsFromTheNearestExistingParentToTheDirectory) {
  const fs::path save = top_ / "a/b";
  std::optional<SaveDir> dir;
  const std::vector<int> failed = in_child({
      [&] { return dir.emplace(save.string(), SaveDir::Confinement::run).directory() == nullptr; },
      // Until the directory is made, its nearest existing parent is the one place to write.
      [&] { return !can_create(outside_ / "before"); },
      [&] { return !can_create(scratch_.path() / "before"); },
      [&] { return can_create(top_ / "before"); },
      [&] { return fs::create_directories(save) && dir->open() && dir->directory() != nullptr; },
      // Once it is open, the directory alone.
      [&] { return can_create(save / "file"); },
      [&] { return !can_create(top_ / "after"); },
      [&] { return !can_create(outside_ / "after"); },
  });
  EXPECT_EQ(failed, std::vector<int>{});
  EXPECT_FALSE(fs::exists(outside_ / "before"));
  EXPECT_FALSE(fs::exists(top_ / "after"));
  EXPECT_TRUE(fs::exists(save / "file"));
}

// A save directory that exists is opened at once, and the process confined to it at once.
TEST_F(SaveDirConfinement, AnExistingDirectoryConfinesAtOnce) {
  std::optional<SaveDir> dir;
  const std::vector<int> failed = in_child({
      [&] { return dir.emplace(top_.string(), SaveDir::Confinement::run).directory() != nullptr; },
      [&] { return can_create(top_ / "file"); },
      [&] { return !can_create(scratch_.path() / "beside"); },
  });
  EXPECT_EQ(failed, std::vector<int>{});
  EXPECT_FALSE(fs::exists(scratch_.path() / "beside"));
}

}  // namespace
}  // namespace quillmoor::download
