// The process's confinement, applied in a child as the run applies it to itself: every way of
// writing outside the directory, and of starting a program, is refused; what the run does beneath
// the directory, and reading anywhere, still works.
#include "os/confinement.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::os {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::read_file;
using quillmoor::testing::snapshot_of;
using quillmoor::testing::write_file;

// The kernel's Landlock ABI; 0 without it.
int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// 0 when the call succeeded, else its errno.
int outcome(bool done) { return done ? 0 : errno; }

int created(const fs::path& path, int flags = O_WRONLY | O_CREAT | O_EXCL) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int started(const char* program) {
  pid_t child = -1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  const int error = ::posix_spawn(&child, program, nullptr, nullptr, argv, environ);
  if (error == 0) ::waitpid(child, nullptr, 0);
  return error;
}

struct Attempt {
  std::string name;
  std::function<int()> act;  // 0 or the errno of the refusal
  bool allowed;
};

// One layer of confinement: writing beneath `dir`, and removing empty directories beneath
// `removable` when it is not empty.
struct Layer {
  fs::path dir;
  fs::path removable = {};
};

// Runs each attempt in a child confined by every one of `layers` in turn (its directories opened
// just before it, `between` run after the first); gives each attempt's outcome, or none when the
// kernel cannot confine.
std::optional<std::vector<int>> in_confined_child(const std::vector<Layer>& layers,
                                                  const std::vector<Attempt>& attempts,
                                                  const std::function<void()>& between = {}) {
  int results[2];
  if (::pipe(results) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (i == 1 && between) between();
      const int dir = ::open(layers[i].dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const int removable =
          layers[i].removable.empty() ? -1 : ::open(layers[i].removable.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || (!layers[i].removable.empty() && removable < 0) || !confine_writes_beneath(dir, removable))
        ::_exit(77);
      ::close(dir);
      if (removable >= 0) ::close(removable);
    }
    for (const Attempt& attempt : attempts) {
      const int error = attempt.act();
      if (::write(results[1], &error, sizeof error) != sizeof error) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(results[1]);
  std::vector<int> got;
  for (int error; ::read(results[0], &error, sizeof error) == sizeof error;) got.push_back(error);
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return got;
}

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock (or it is disabled)";
    write_file(save_ / "inside", "ours");
    write_file(save_ / "moved", "ours too");
    write_file(outside_ / "victim", "not yours");
    fs::create_directories(outside_ / "empty");
  }

  void refuses_every_write_outside(const Layer& layer, bool removable);

  quillmoor::testing::ScratchDir scratch_{"confinement_"};
  fs::path save_ = scratch_.path() / "save", outside_ = scratch_.path() / "outside";
};

// The same refusals with and without the one right beside the directory that a run which made it
// keeps: removing an empty directory beneath the parent it was made in (here, above both).
TEST_F(Confinement, RefusesEveryWriteOutsideAndEveryProgram) {
  for (const bool removable : {false, true}) {
    SCOPED_TRACE(removable ? "empty directories removable beneath the parent" : "nothing beside");
    refuses_every_write_outside(removable ? Layer{save_, scratch_.path()} : Layer{save_}, removable);
    if (IsSkipped()) return;
    fs::create_directories(outside_ / "empty");
    fs::remove_all(save_);
    write_file(save_ / "inside", "ours");
    write_file(save_ / "moved", "ours too");
  }
}

void Confinement::refuses_every_write_outside(const Layer& layer, bool removable) {
  const fs::path out = outside_, in = save_;
  const std::vector<Attempt> attempts = {
      // Outside: refused.
      {"create a file", [&] { return created(out / "new"); }, false},
      {"make a directory", [&] { return outcome(::mkdir((out / "newdir").c_str(), 0755) == 0); }, false},
      {"write a file", [&] { return created(out / "victim", O_WRONLY | O_APPEND); }, false},
      {"truncate a file", [&] { return outcome(::truncate((out / "victim").c_str(), 0) == 0); },
       landlock_abi() < 3},  // truncation is a right of its own from ABI 3 on
      {"remove a file", [&] { return outcome(::unlink((out / "victim").c_str()) == 0); }, false},
      {"rename a file", [&] { return outcome(::rename((out / "victim").c_str(), (out / "renamed").c_str()) == 0); },
       false},
      {"rename a directory",
       [&] { return outcome(::rename((out / "empty").c_str(), (out / "renamed").c_str()) == 0); }, false},
      {"move a directory in",
       [&] { return outcome(::rename((out / "empty").c_str(), (in / "empty").c_str()) == 0); }, false},
      {"move a file out", [&] { return outcome(::rename((in / "moved").c_str(), (out / "moved").c_str()) == 0); },
       false},
      {"link a file", [&] { return outcome(::link((out / "victim").c_str(), (out / "hard").c_str()) == 0); }, false},
      {"make a symbolic link", [&] { return outcome(::symlink("victim", (out / "sym").c_str()) == 0); }, false},
      {"make a FIFO", [&] { return outcome(::mkfifo((out / "fifo").c_str(), 0600) == 0); }, false},
      // Anywhere: refused.
      {"execute /bin/true", [] { return started("/bin/true"); }, false},
      // Reading anywhere, and what the run does beneath its directory: allowed.
      {"read a file outside", [&] { return created(out / "victim", O_RDONLY); }, true},
      {"create a file inside", [&] { return created(in / "new"); }, true},
      {"write a file inside", [&] { return created(in / "inside", O_WRONLY | O_APPEND); }, true},
      {"truncate a file inside", [&] { return outcome(::truncate((in / "inside").c_str(), 2) == 0); }, true},
      {"make a directory inside", [&] { return outcome(::mkdir((in / "sub").c_str(), 0755) == 0); }, true},
      {"rename a file inside", [&] { return outcome(::rename((in / "new").c_str(), (in / "renamed").c_str()) == 0); },
       true},
      {"remove a file inside", [&] { return outcome(::unlink((in / "renamed").c_str()) == 0); }, true},
      // Last, since it changes what is outside: allowed only with the right beside.
      {"remove an empty directory", [&] { return outcome(::rmdir((out / "empty").c_str()) == 0); }, removable},
  };
  const std::vector<std::string> before = snapshot_of(outside_);
  const auto got = in_confined_child({layer}, attempts);
  if (!got) GTEST_SKIP() << "the kernel did not confine the child";
  ASSERT_EQ(got->size(), attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].name);
    if (attempts[i].allowed) {
      EXPECT_EQ((*got)[i], 0) << std::strerror((*got)[i]);
    } else {
      EXPECT_TRUE((*got)[i] == EACCES || (*got)[i] == EXDEV) << std::strerror((*got)[i]);
    }
  }
  std::vector<std::string> after = before;
  if (removable) std::erase(after, "empty/");
  EXPECT_EQ(snapshot_of(outside_), after);
  EXPECT_EQ(read_file(save_ / "inside"), "ou");
  EXPECT_TRUE(fs::is_directory(save_ / "sub"));
}

// Before the save directory exists the run is confined beneath its nearest existing parent; once
// it is made, a second layer narrows the first to it.
TEST_F(Confinement, LayersOnlyNarrow) {
  const fs::path parent = scratch_.path(), later = parent / "later";
  const std::vector<Attempt> attempts = {
      {"write inside the later directory", [&] { return created(later / "file"); }, true},
      {"write beside it", [&] { return created(parent / "beside"); }, false},
      {"write in the first directory", [&] { return created(save_ / "new"); }, false},
  };
  const auto got = in_confined_child({{parent}, {later}}, attempts,
                                     [&] { ::mkdir(later.c_str(), 0755); });  // made under the first layer
  if (!got) GTEST_SKIP() << "the kernel did not confine the child";
  ASSERT_EQ(got->size(), attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].name);
    EXPECT_EQ((*got)[i] == 0, attempts[i].allowed) << std::strerror((*got)[i]);
  }
  EXPECT_TRUE(fs::exists(later / "file"));
  EXPECT_FALSE(fs::exists(parent / "beside"));
  EXPECT_FALSE(fs::exists(save_ / "new"));
}

}  // namespace
}  // namespace quillmoor::os
