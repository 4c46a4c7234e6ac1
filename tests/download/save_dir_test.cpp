// The save directory as the run holds it, confining the process as it goes: one that is missing is
// made at once and confines the process to itself; where it cannot be made yet, its nearest
// existing parent is the limit until it is opened. What was made and is left empty is taken back.
// Each case runs in a child, since a confinement lasts as long as its process.
#include "download/save_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/confinement.h"
#include "os/fatal.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::snapshot_of;
using quillmoor::testing::write_file;

// Whether a new file can be made at `path` now.
bool can_create(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool can_make_directory(const fs::path& path) { return ::mkdir(path.c_str(), 0755) == 0; }

// The directories beneath `dir`, as "name/" lines.
std::vector<std::string> directories_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& entry : snapshot_of(dir))
    if (entry.back() == '/') found.push_back(entry);
  return found;
}

class SaveDirConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!os::confinement_offered()) GTEST_SKIP() << "this kernel has no Landlock (or it is disabled)";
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

// Made before anything else happens, so that nothing beside it can ever be written: not even in
// the parent it was made in.
TEST_F(SaveDirConfinement, AMissingDirectoryIsMadeAtOnceAndConfinesToItself) {
  const fs::path save = top_ / "a/b";
  std::optional<SaveDir> dir;
  const std::vector<int> failed = in_child({
      [&] { return dir.emplace(save.string(), SaveDir::Confinement::run).directory() != nullptr; },
      [&] { return can_create(save / "file") && can_make_directory(save / "sub"); },
      [&] { return !can_create(top_ / "beside") && !can_make_directory(top_ / "beside"); },
      [&] { return !can_create(top_ / "a/beside"); },
      [&] { return !can_create(outside_ / "file"); },
  });
  EXPECT_EQ(failed, std::vector<int>{});
  EXPECT_TRUE(fs::exists(save / "file"));
  EXPECT_EQ(directories_in(top_), (std::vector<std::string>{"a/", "a/b/", "a/b/sub/"}));
  EXPECT_TRUE(fs::is_empty(outside_));
}

// A file in the way (or no permission) keeps it from being made now: until it is opened, writing
// is allowed beneath its nearest existing parent, where it is to be made, and nowhere else; once
// it is, beneath the directory alone.
TEST_F(SaveDirConfinement, WhereItCannotBeMadeYetItsParentIsTheLimitUntilItIsOpened) {
  write_file(top_ / "a", "in the way");
  const fs::path save = top_ / "a/b";
  std::optional<SaveDir> dir;
  const std::vector<int> failed = in_child({
      [&] { return dir.emplace(save.string(), SaveDir::Confinement::run).directory() == nullptr; },
      [&] { return !can_create(outside_ / "before"); },
      [&] { return !can_create(scratch_.path() / "before"); },
      [&] { return can_create(top_ / "before"); },
      [&] { return fs::remove(top_ / "a") && fs::create_directories(save) && dir->open() && dir->directory(); },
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

// A run that wrote nothing into what it made leaves no trace of it, also when it ends in a fatal
// stop; what it wrote into, and what was there before it, stays.
TEST_F(SaveDirConfinement, WhatWasMadeAheadIsTakenBackWhenLeftEmpty) {
  struct Case {
    std::string name;
    std::vector<std::string> there;  // directories beneath the top before the run
    std::string save;                // the save directory, beneath the top
    std::string written;             // a file the run writes, beneath the top; none when empty
    bool stops;                      // the run ends in a fatal stop
    std::vector<std::string> left;   // the directories beneath the top after it
  };
  const Case cases[] = {
      {"nothing written", {}, "a/b/c", "", false, {}},
      {"nothing written, then a fatal stop", {}, "a/b", "", true, {}},
      {"a file written", {}, "a/b", "a/b/f", false, {"a/", "a/b/"}},
      {"a file written, then a fatal stop", {}, "a/b", "a/b/f", true, {"a/", "a/b/"}},
      {"a parent that was there stays", {"a"}, "a/b/c", "", false, {"a/"}},
      {"a directory left again on the way", {}, "x/../y", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(top_);
    fs::create_directories(top_);
    for (const std::string& d : c.there) fs::create_directories(top_ / d);
    const pid_t child = ::fork();
    if (child == 0) {
      std::optional<SaveDir> dir;
      dir.emplace((top_ / c.save).string(), SaveDir::Confinement::run);
      if (!dir->directory()) ::_exit(2);
      if (!c.written.empty() && !can_create(top_ / c.written)) ::_exit(3);
      if (c.stops) {
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(quiet, 2);  // the stop's own line is not this test's output
        os::fatal("stop", "");
      }
      dir.reset();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.stops ? 101 : 0)) << "status " << status;
    EXPECT_EQ(directories_in(top_), c.left);
  }
}

}  // namespace
}  // namespace quillmoor::download
