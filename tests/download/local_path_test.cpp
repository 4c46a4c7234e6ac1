#include "download/local_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/save_dir.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::ScratchDir;

// Each test runs in a fresh, empty working directory, since local paths are relative to it.
class LocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(old_); }

  // Every entry below the working directory, "d/" for directories.
  static std::vector<std::string> entries() {
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(".")) {
      std::string name = e.path().lexically_relative(".").string();
      found.push_back(e.is_directory() ? name + "/" : name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static void write_file(const std::string& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }

  ScratchDir scratch_dir_{"local_path_"};
  fs::path dir_ = scratch_dir_.path(), old_;
};

// The local path of `url_path` in `save_dir`, made by mkdir as the transfer makes it: in the save
// directory, which the run has made before; none when it has no place there.
std::optional<std::string> made(const std::string& save_dir, const std::string& url_path) {
  const auto local = local_path_for(save_dir, url_path);
  if (!local) return std::nullopt;
  if (!save_dir.empty()) fs::create_directories(save_dir);
  const SaveDir save(save_dir);
  EXPECT_TRUE(save.directory() != nullptr);
  EXPECT_TRUE(mkdir(*save.directory(), *local));
  return local->text;
}

TEST_F(LocalPathTest, DerivesLocalPathAndCreatesMissingParents) {
  struct Case {
    std::string save_dir;
    std::string url_path;
    std::optional<std::string> local;
    std::vector<std::string> entries;  // the working directory afterwards
  };
  const Case cases[] = {
      {".", "/a/b/c.bin", "./c.bin", {}},
      {"models", "/a/b/sub/deep/d.bin", "models/sub/deep/d.bin",
       {"models/", "models/sub/", "models/sub/deep/"}},
      {"out/", "/a/b/c.bin", "out/c.bin", {"out/"}},
      {"", "/a/b/c.bin", "c.bin", {}},
      {"", "/a/b/sub/c.bin", "sub/c.bin", {"sub/"}},
      {".", "/a/b/my%20notes.txt", "./my%20notes.txt", {}},
      {".", "/a/b/%E6%A8%A1%E5%9E%8B/x.bin", "./%E6%A8%A1%E5%9E%8B/x.bin", {"%E6%A8%A1%E5%9E%8B/"}},
      {".", "/a/b//x/y.bin", "./x/y.bin", {"x/"}},
      {"m", "/a/b///y.bin", "m/y.bin", {"m/"}},
      {".", "/a/b", "./", {}},
      {".", "/a/b/", "./", {}},
      {".", "/a/b/dir/", "./dir/", {}},
      // Fewer than three pieces: no place for the file.
      {".", "/", std::nullopt, {}},
      {".", "/c.bin", std::nullopt, {}},
      {".", "", std::nullopt, {}},
      // Never outside the save directory, and nothing made on the way.
      {"s", "/a/b/../x.bin", std::nullopt, {}},
      {"s", "/a/b/sub/../../x.bin", std::nullopt, {}},
      {"s", "/a/b/sub/./x.bin", std::nullopt, {}},
      {"s", "/a/b/..", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("save dir \"" + c.save_dir + "\", URL path " + c.url_path);
    EXPECT_EQ(made(c.save_dir, c.url_path), c.local);
    EXPECT_EQ(entries(), c.entries);
    for (auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
  }
}

TEST_F(LocalPathTest, LeavesAnExistingParentAloneWhateverItIs) {
  write_file("blocker", 3);
  EXPECT_EQ(made(".", "/a/b/blocker/x.bin"), "./blocker/x.bin");
  EXPECT_EQ(made(".", "/a/b/blocker/sub/x.bin"), "./blocker/sub/x.bin");  // cannot be made
  EXPECT_EQ(entries(), std::vector<std::string>{"blocker"});
}

TEST_F(LocalPathTest, CreatesDirectoriesWithDefaultPermissions) {
  fs::create_directory("top");
  mode_t old = ::umask(027);
  auto local = made("top", "/a/b/sub/deeper/x.bin");
  ::umask(old);
  ASSERT_EQ(local, "top/sub/deeper/x.bin");
  for (const char* d : {"top/sub", "top/sub/deeper"}) {
    struct stat st;
    ASSERT_EQ(::stat(d, &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
}

TEST_F(LocalPathTest, ChecksLocalLengthAgainstRemoteSize) {
  fs::create_directory("dir");
  write_file("empty", 0);
  write_file("four", 4);
  write_file("ten", 10);
  write_file("twelve", 12);
  fs::create_symlink("ten", "link");
  fs::create_symlink("missing", "dangling");
  fs::create_symlink(fs::absolute("ten"), "absolute");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  struct stat dir_status;
  ASSERT_EQ(::stat("dir", &dir_status), 0);

  struct Case {
    std::string path;
    std::uint64_t remote;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"absent", 10, 0},
      {"empty", 0, -1},
      {"empty", 10, 0},
      {"four", 10, 4},
      {"ten", 10, -1},
      {"twelve", 10, 12},
      {"link", 10, -1},  // the status follows a link that stays beneath the save directory
      {"dangling", 0, 0},
      {"absolute", 10, 0},  // but no absolute one, nor any that leads out
      // A directory is never a complete copy, even when its size matches.
      {"dir", static_cast<std::uint64_t>(dir_status.st_size), 0},
      // Nor is a FIFO, whose size is 0; its status is read without opening it, so nothing waits.
      {"fifo", 0, 0},
  };
  const SaveDir save(".");
  for (const Case& c : cases) {
    EXPECT_EQ(check_file(*save.directory(), LocalPath{c.path, c.path}, c.remote), c.expected)
        << c.path << " against " << c.remote;
  }
}

}  // namespace
}  // namespace quillmoor::download
