#include "download/local_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "download/record_file.h"
#include "download/records.h"
#include "download/revision_record.h"
#include "download/save_dir.h"
#include "os/descriptor.h"
#include "support/files.h"

#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::read_file;
using quillmoor::testing::ScratchDir;

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A hang fails the test instead of blocking the suite.
    ::alarm(20);
  }
  void TearDown() override { ::alarm(0); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // The directory the files are opened beneath, as the save directory is.
  os::Directory beneath(os::Openat2 openat2 = os::kernel_openat2) const {
    auto opened = os::Directory::open(dir_.string(), openat2);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  ScratchDir scratch_dir_{"local_file_"};
  fs::path dir_ = scratch_dir_.path();
  SaveDir save_{dir_.string()};
  Records records_{save_, "c-index.cache"};
};

// Opening a FIFO for writing waits for a reader for ever, and a device would swallow the bytes:
// only regular files are opened, and nothing waits on the way.
TEST_F(LocalFileTest, OpensOnlyRegularFilesWithoutWaiting) {
  std::ofstream(path("plain")) << "0123";
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("dir"));
  fs::create_symlink("plain", path("link"));
  fs::create_symlink(path("plain"), path("absolute"));
  fs::create_symlink("/dev/null", path("device"));
  struct Case {
    const char* name;
    OpenMode mode;
    bool opens;
  };
  const Case cases[] = {
      {"plain", {}, true},
      {"plain", {.append = true, .read_back = true}, true},
      {"link", {}, true},        // beneath the directory
      {"absolute", {}, false},   // not followed, though it leads back in
      {"fifo", {}, false},
      {"fifo", {.read_back = true}, false},  // would open at once, but is still no file
      {"fifo", {.create = true, .append = true}, false},
      {"dir", {}, false},
      {"device", {.create = true}, false},
  };
  const os::Directory dir = beneath();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mode.read_back ? " read back" : ""));
    EXPECT_EQ(LocalFile::open(dir, c.name, c.mode).has_value(), c.opens);
  }
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

TEST_F(LocalFileTest, OneWriterAtATime) {
  std::ofstream(path("f")) << "0123";
  const os::Directory dir = beneath();
  auto first = LocalFile::open(dir, "f", {});
  auto second = LocalFile::open(dir, "f", {.append = true});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->lock());
  EXPECT_FALSE(second->lock());
  EXPECT_TRUE(first->close(4));
  EXPECT_TRUE(second->lock());
}

// Sets or clears the append-only flag of `path`; false where that cannot be done (no privilege,
// or a file system without the flag).
bool set_append_only(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// An openat2 that refuses every open for writing, as permissions would refuse another user's file.
long refusing_writes(int dir, const char* path, open_how* how, std::size_t size) {
  if ((how->flags & O_ACCMODE) != O_RDONLY) return errno = EACCES, -1;
  return os::kernel_openat2(dir, path, how, size);
}

// Each way the file for a body is refused is named, with the system's error where there is one,
// and leaves the file as it was.
TEST_F(LocalFileTest, OpeningForTheBodySaysWhyItRefuses) {
  using Reason = OpenRefusal::Reason;
  const std::string f = path("f");
  const Revision revision = revision_of(10, {"\"a\"", std::nullopt});
  const Local found{4};
  const Placement continued{.first = 4, .append = true};
  int held = -1;
  // Where a link that leads out points: beside the directory, and never made.
  const std::string outside = dir_.filename().string() + "-outside";
  struct Case {
    std::string name;
    std::function<void()> before;  // what stands at the path, besides "0123" in a plain file
    Local found;
    Placement placement;
    OpenRefusal refusal;
    std::string at = "f";  // the path opened, beneath the directory
    std::string after = "0123";
    os::Openat2 openat2 = os::kernel_openat2;  // the directory's
  };
  const Case cases[] = {
      {"a directory", [&] { fs::remove(f), fs::create_directory(f); }, found, continued,
       {Reason::not_regular, make_error_code(boost::system::errc::is_a_directory)}},
      {"a FIFO", [&] { fs::remove(f), ::mkfifo(f.c_str(), 0600); }, found, continued,
       {Reason::not_regular, make_error_code(boost::system::errc::no_such_device_or_address)}},
      {"a FIFO, to be read back", [&] { fs::remove(f), ::mkfifo(f.c_str(), 0600); }, found, Placement{.repeat = 4},
       {Reason::not_regular, make_error_code(os::not_regular_file)}},
      {"gone since the decision", [&] { fs::remove(f); }, found, continued,
       {Reason::cannot_open, make_error_code(boost::system::errc::no_such_file_or_directory)}},
      {"below a plain file", [] {}, Local{0}, Placement{},
       {Reason::cannot_open, make_error_code(boost::system::errc::not_a_directory)}, "f/x"},
      // As permissions, a security module or a read-only mount refuse it; the suite runs as root,
      // so here the call itself does.
      {"a regular file the system refuses", [] {}, found, continued,
       {Reason::cannot_open, make_error_code(boost::system::errc::permission_denied)}, "f", "0123", refusing_writes},
      {"held by another run",
       [&] {
         held = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
         ::flock(held, LOCK_EX);
       },
       found, continued, {Reason::held}},
      {"grown since the decision", [&] { std::ofstream(f, std::ios::app) << "45"; }, found, continued,
       {Reason::changed, {}, 6}, "f", "012345"},
      {"a link out of the directory since the decision",
       [&] { fs::remove(f), fs::create_symlink("../" + outside, f); }, Local{0}, Placement{},
       {Reason::link, make_error_code(boost::system::errc::cross_device_link), 0,
        os::Link{"f", "../" + outside, os::Link::Why::leads_out}}},
      {"recorded since the decision",
       [&] {
         const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_TRUE(write_revision_attribute(fd, revision));
         ::close(fd);
       },
       found, continued, {Reason::changed, {}, 4}},
      // The program's own files, met where the decision found none (a name the file system folds
      // to theirs, or a link planted since).
      {"this run's cache file",
       [&] {
         fs::remove(f), std::ofstream(dir_ / "c-index.cache") << "[]";
         fs::create_hard_link(dir_ / "c-index.cache", f);
       },
       Local{0}, Placement{}, {.reason = Reason::own_file, .own = OwnFile::cache}, "f", "[]"},
      {"the record file",
       [&] {
         fs::remove(f), std::ofstream(dir_ / record_file_name) << "quillmoor records 1\nend\n";
         fs::create_hard_link(dir_ / record_file_name, f);
       },
       Local{0}, Placement{}, {.reason = Reason::own_file, .own = OwnFile::records}, "f", "quillmoor records 1\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f);
    std::ofstream(f) << "0123";
    c.before();
    const os::Directory dir = beneath(c.openat2);
    auto opened = open_for_body(dir, c.at, c.found, c.placement, revision, records_);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error() == c.refusal) << static_cast<int>(opened.error().reason) << " "
                                            << opened.error().error.message() << " " << opened.error().length;
    if (fs::is_regular_file(f)) {
      EXPECT_EQ(read_file(f), c.after);
    }
    if (held >= 0) ::close(held), held = -1;
    EXPECT_FALSE(fs::exists(dir_.parent_path() / outside));
    fs::remove(dir_ / "c-index.cache");
    fs::remove(dir_ / record_file_name);
  }

  // A file that starts over and cannot be emptied (append-only) keeps its bytes.
  const os::Directory dir = beneath();
  fs::remove_all(f);
  std::ofstream(f) << "0123";
  if (!set_append_only(f, true)) GTEST_SKIP() << "cannot make a file append-only here";
  auto opened = open_for_body(dir, "f", found, Placement{.append = true, .start_over = true}, revision, records_);
  EXPECT_TRUE(set_append_only(f, false));
  ASSERT_FALSE(opened);
  const OpenRefusal refused{Reason::cannot_empty, make_error_code(boost::system::errc::operation_not_permitted)};
  EXPECT_TRUE(opened.error() == refused) << static_cast<int>(opened.error().reason) << " "
                                         << opened.error().error.message();
  EXPECT_EQ(read_file(f), "0123");
}

// Opened, the file is as the body needs it: emptied when it starts over, recorded as the revision
// the body belongs to, and positioned at the first byte to write.
TEST_F(LocalFileTest, OpenedForTheBodyReadyForItsFirstByte) {
  const std::string f = path("f");
  const Revision revision = revision_of(10, {"\"a\"", std::nullopt});
  struct Case {
    std::string name;
    Placement placement;
    std::string after;  // the file once "XY" is written
  };
  const Case cases[] = {
      {"continued", Placement{.first = 4, .append = true}, "0123XY"},
      {"continued without appending", Placement{.first = 4}, "0123XY"},
      {"whole answer over the bytes", Placement{}, "XY23"},
      {"whole answer repeating the bytes", Placement{.repeat = 4}, "0123XY"},
      {"started over", Placement{.append = true, .start_over = true}, "XY"},
  };
  const os::Directory dir = beneath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(f);
    std::ofstream(f) << "0123";
    auto opened = open_for_body(dir, "f", Local{4}, c.placement, revision, records_);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->record(records_, "f"), kept_record(revision));
    const std::string xy = "XY";
    ASSERT_TRUE(opened->write_all(std::as_bytes(std::span(xy.data(), xy.size()))));
    ASSERT_TRUE(opened->close(4));
    EXPECT_EQ(read_file(f), c.after);
  }
}

// The bytes on disk are compared with an answer's in pieces of the reader's size: any byte that
// differs, and any the file does not have, is no repeat.
TEST_F(LocalFileTest, HoldsOnlyTheBytesThere) {
  const std::string bytes = quillmoor::testing::bytes_of(40'000, 7);
  std::ofstream(path("f"), std::ios::binary) << bytes;
  std::string changed_late = bytes;
  changed_late[39'999] ^= 1;
  struct Case {
    std::string name;
    std::uint64_t position;
    std::string data;
    bool holds;
  };
  const Case cases[] = {
      {"all of it", 0, bytes, true},
      {"a span inside", 17, bytes.substr(17, 20'000), true},
      {"nothing at the end", 40'000, "", true},
      {"a byte that differs in a later piece", 0, changed_late, false},
      {"running past the end", 39'998, bytes.substr(39'998) + "x", false},
      {"past the end", 40'000, "x", false},
  };
  const os::Directory dir = beneath();
  auto file = LocalFile::open(dir, "f", {.read_back = true});
  ASSERT_TRUE(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file->holds(c.position, std::as_bytes(std::span(c.data.data(), c.data.size()))), c.holds);
  }
}

}  // namespace
}  // namespace quillmoor::download
