#include "download/local_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::ScratchDir;

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A hang fails the test instead of blocking the suite.
    ::alarm(20);
  }
  void TearDown() override { ::alarm(0); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  ScratchDir scratch_dir_{"local_file_"};
  fs::path dir_ = scratch_dir_.path();
};

// Opening a FIFO for writing waits for a reader for ever, and a device would swallow the bytes:
// only regular files are opened, and nothing waits on the way.
TEST_F(LocalFileTest, OpensOnlyRegularFilesWithoutWaiting) {
  std::ofstream(path("plain")) << "0123";
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("dir"));
  fs::create_symlink(path("plain"), path("link"));
  fs::create_symlink("/dev/null", path("device"));
  struct Case {
    const char* name;
    OpenMode mode;
    bool opens;
  };
  const Case cases[] = {
      {"plain", {}, true},
      {"plain", {.append = true, .read_back = true}, true},
      {"link", {}, true},
      {"fifo", {}, false},
      {"fifo", {.read_back = true}, false},  // would open at once, but is still no file
      {"fifo", {.create = true, .append = true}, false},
      {"dir", {}, false},
      {"device", {.create = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mode.read_back ? " read back" : ""));
    EXPECT_EQ(LocalFile::open(path(c.name), c.mode).has_value(), c.opens);
  }
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

TEST_F(LocalFileTest, OneWriterAtATime) {
  std::ofstream(path("f")) << "0123";
  auto first = LocalFile::open(path("f"), {});
  auto second = LocalFile::open(path("f"), {.append = true});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->lock());
  EXPECT_FALSE(second->lock());
  EXPECT_TRUE(first->close());
  EXPECT_TRUE(second->lock());
}

}  // namespace
}  // namespace quillmoor::download
