// Paths resolved beneath a directory, by the kernel's openat2 and by the walk that stands in for it
// where the kernel answers ENOSYS: what each follows, what each refuses, and that nothing outside
// the directory is made or changed on the way.
#include "os/directory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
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

long no_openat2(int, const char*, open_how*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

// What a call gave, in one line: "ok", the error's name, or the link refused and why.
std::string said(const PathError& error) {
  namespace errc = boost::system::errc;
  std::string out = error.error == errc::cross_device_link              ? "EXDEV"
                    : error.error == errc::too_many_symbolic_link_levels ? "ELOOP"
                    : error.error == errc::no_such_file_or_directory     ? "ENOENT"
                    : error.error == errc::not_a_directory               ? "ENOTDIR"
                                                                         : error.error.message();
  if (error.link) {
    static constexpr const char* why[] = {"leads out", "loops", "not followed"};
    out += " link " + error.link->path + " -> " + error.link->target + " (" +
           why[static_cast<int>(error.link->why)] + ")";
  }
  return out;
}

template <class T>
std::string said(const PathResult<T>& result) {
  return result ? "ok" : said(result.error());
}

// A save directory beside an outside one, with the links a user (or someone sharing the
// directory) may leave in it.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(save_ / "f", "data");
    write_file(save_ / "d/g", "deeper");
    write_file(outside_ / "victim", "not yours");
    fs::create_directories(outside_ / "dir");
    fs::create_symlink("d", save_ / "in");                       // stays beneath
    fs::create_symlink("../f", save_ / "d/back");                // leaves d, stays beneath
    fs::create_symlink("../outside/victim", save_ / "up");       // leads out
    fs::create_symlink("../outside/dir", save_ / "sub");         // leads out, to a directory
    fs::create_symlink(outside_ / "dir", save_ / "abs");         // absolute
    fs::create_symlink(save_ / "f", save_ / "abs_in");           // absolute, though to inside
    fs::create_symlink("loop", save_ / "loop");
    fs::create_symlink("gone", save_ / "dangling");
    before_ = snapshot_of(outside_);
  }

  Directory open(Openat2 openat2) const {
    auto dir = Directory::open(save_.string(), openat2);
    EXPECT_TRUE(dir);
    return std::move(*dir);
  }

  quillmoor::testing::ScratchDir scratch_{"directory_"};
  fs::path save_ = scratch_.path() / "save", outside_ = scratch_.path() / "outside";
  std::vector<std::string> before_;
};

TEST_F(Beneath, LinksAreFollowedOnlyWhileTheyStayBeneath) {
  struct Case {
    std::string path;
    int flags;
    std::string kernel;  // with openat2
    std::string walk;    // without: every link refused
  };
  const Case cases[] = {
      {"f", O_RDONLY, "ok", "ok"},
      {"d/g", O_RDONLY, "ok", "ok"},
      {"in/g", O_RDONLY, "ok", "ELOOP link in -> d (not followed)"},
      {"d/back", O_RDONLY, "ok", "ELOOP link d/back -> ../f (not followed)"},
      {"up", O_RDONLY, "EXDEV link up -> ../outside/victim (leads out)",
       "ELOOP link up -> ../outside/victim (not followed)"},
      {"up", O_WRONLY | O_APPEND, "EXDEV link up -> ../outside/victim (leads out)",
       "ELOOP link up -> ../outside/victim (not followed)"},
      {"sub/new", O_WRONLY | O_CREAT, "EXDEV link sub -> ../outside/dir (leads out)",
       "ELOOP link sub -> ../outside/dir (not followed)"},
      {"abs/new", O_WRONLY | O_CREAT, "EXDEV link abs -> " + (outside_ / "dir").string() + " (leads out)",
       "ELOOP link abs -> " + (outside_ / "dir").string() + " (not followed)"},
      {"abs_in", O_RDONLY, "EXDEV link abs_in -> " + (save_ / "f").string() + " (leads out)",
       "ELOOP link abs_in -> " + (save_ / "f").string() + " (not followed)"},
      {"loop", O_RDONLY, "ELOOP link loop -> loop (loops)", "ELOOP link loop -> loop (not followed)"},
      // Beneath, a dangling link is followed to where it points, and made there.
      {"dangling", O_WRONLY | O_CREAT, "ok", "ELOOP link dangling -> gone (not followed)"},
      {"missing", O_RDONLY, "ENOENT", "ENOENT"},
      {"f/x", O_RDONLY, "ENOTDIR", "ENOTDIR"},
      {"../outside/victim", O_RDONLY, "EXDEV", "EXDEV"},
  };
  for (Openat2 openat2 : {kernel_openat2, no_openat2}) {
    const bool kernel = openat2 == kernel_openat2;
    const Directory dir = open(openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernel ? "openat2: " : "walk: ") + c.path);
      auto opened = dir.open_beneath(c.path, c.flags);
      EXPECT_EQ(said(opened), kernel ? c.kernel : c.walk);
      if (opened) ::close(*opened);
      // The status goes the same way.
      if ((c.flags & O_CREAT) == 0) {
        EXPECT_EQ(said(dir.status(c.path)), said(opened));
      }
    }
    fs::remove(save_ / "gone");
  }
  EXPECT_EQ(snapshot_of(outside_), before_);
}

TEST_F(Beneath, DirectoriesAreMadeOnlyBeneath) {
  struct Case {
    std::string path;
    std::string kernel;
    std::string walk;
    std::string made;  // what the kernel's way made beneath, none when nothing
  };
  const Case cases[] = {
      {"new/deeper", "ok", "ok", "new/deeper/"},
      {"in/new", "ok", "ELOOP link in -> d (not followed)", "d/new/"},
      {"sub/new/deeper", "EXDEV link sub -> ../outside/dir (leads out)",
       "ELOOP link sub -> ../outside/dir (not followed)", ""},
      {"abs/new", "EXDEV link abs -> " + (outside_ / "dir").string() + " (leads out)",
       "ELOOP link abs -> " + (outside_ / "dir").string() + " (not followed)", ""},
      {"f/new", "ENOTDIR", "ENOTDIR", ""},
  };
  for (Openat2 openat2 : {kernel_openat2, no_openat2}) {
    const bool kernel = openat2 == kernel_openat2;
    const Directory dir = open(openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernel ? "openat2: " : "walk: ") + c.path);
      EXPECT_EQ(said(dir.make_directories(c.path)), kernel ? c.kernel : c.walk);
      if (kernel && !c.made.empty()) {
        EXPECT_TRUE(fs::is_directory(save_ / c.made));
      }
      fs::remove_all(save_ / "new");
      fs::remove_all(save_ / "d/new");
    }
  }
  EXPECT_EQ(snapshot_of(outside_), before_);
}

// What make_directories made is taken back where it made it, deepest first and only when empty;
// what was there before stays, and so does what something was written into.
TEST_F(Beneath, WhatWasMadeIsTakenBackWhenLeftEmpty) {
  struct Case {
    std::string path;
    std::string written;            // a file written beneath before the taking back; none when empty
    std::vector<std::string> made;  // the names made, top down
    std::vector<std::string> left;  // the directories that are there afterwards and were not before
  };
  const Case cases[] = {
      {"new/a/b", "", {"new", "a", "b"}, {}},
      {"new/a/b", "new/f", {"new", "a", "b"}, {"new/"}},
      {"new/a/b", "new/a/b/f", {"new", "a", "b"}, {"new/", "new/a/", "new/a/b/"}},
      {"d/new", "", {"new"}, {}},
      {"new/x/../y", "", {"new", "x", "y"}, {}},
      // What was made before a failure is kept too, to be taken back.
      {"new/../f/x", "", {"new"}, {}},
  };
  // The directories beneath the save directory, links not followed.
  const auto directories = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(save_))
      if (fs::is_directory(e.symlink_status())) found.push_back(fs::relative(e.path(), save_).string() + "/");
    std::sort(found.begin(), found.end());
    return found;
  };
  const Directory dir = open(kernel_openat2);
  const std::vector<std::string> there = directories();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<MadeDirectory> made;
    (void)dir.make_directories(c.path, &made);
    std::vector<std::string> names;
    for (const MadeDirectory& m : made) names.push_back(m.name);
    EXPECT_EQ(names, c.made);
    if (!c.written.empty()) write_file(save_ / c.written, "x");
    remove_if_empty(made);
    std::vector<std::string> left;
    const std::vector<std::string> now = directories();
    std::set_difference(now.begin(), now.end(), there.begin(), there.end(), std::back_inserter(left));
    EXPECT_EQ(left, c.left);
    fs::remove_all(save_ / "new");
  }
}

// A directory swapped for a link after it was made: the directory is taken back where it went,
// and nothing is removed where the link leads.
TEST_F(Beneath, WhatWasMadeIsTakenBackWhereItWasMade) {
  const Directory dir = open(kernel_openat2);
  std::vector<MadeDirectory> made;
  ASSERT_TRUE(dir.make_directories("new/a", &made));
  fs::rename(save_ / "new", save_ / "moved");
  fs::create_symlink("../outside/dir", save_ / "new");
  fs::create_directories(outside_ / "dir/a");
  const std::vector<std::string> outside = snapshot_of(outside_);
  remove_if_empty(made);
  EXPECT_EQ(snapshot_of(outside_), outside);
  EXPECT_TRUE(fs::is_empty(save_ / "moved"));
}

// The directory itself may be reached through a link: whoever named it chose it.
TEST_F(Beneath, TheDirectoryItselfIsReachedThroughLinks) {
  fs::create_symlink(save_, scratch_.path() / "named");
  auto dir = Directory::open((scratch_.path() / "named").string());
  ASSERT_TRUE(dir);
  auto opened = dir->open_beneath("f", O_RDONLY);
  ASSERT_TRUE(opened);
  ::close(*opened);
  EXPECT_EQ(said(dir->status("")), "ok");
}

}  // namespace
}  // namespace quillmoor::os
