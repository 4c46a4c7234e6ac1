/*
 * Checks the text form of a file's validators (a size, an optional ETag and an optional date) and
 * its storage in an extended attribute of the file itself. The RecordText tests go from Validators
 * to text and back without touching a file. The RevisionRecord tests write through an open
 * descriptor and read back by path or by descriptor. The system calls behind this go through the
 * shared table attribute_calls, which one test replaces with failing stubs and the fixture puts
 * back.
 */
#include "download/revision_record.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::ScratchDir;

const std::string date = "Mon, 07 Dec 2026 10:00:00 GMT";

TEST(RecordText, WritesWhatIsKnownAndReadsOnlyWhatItWrites) {
  struct Case {
    Validators validators;
    std::string text;
  };
  const Case cases[] = {
      {{300000}, "size=300000\n"},
      {{0, "\"a\""}, "size=0\netag=\"a\"\n"},
      {{18446744073709551615u, std::nullopt, date}, "size=18446744073709551615\nlast-modified=" + date + "\n"},
      {{7, "W/\"x y\"", date}, "size=7\netag=W/\"x y\"\nlast-modified=" + date + "\n"},
      // An empty value is a value, not an absent one.
      {{7, "", std::nullopt}, "size=7\netag=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record_text(c.validators), c.text);
    EXPECT_EQ(read_record_text(c.text), c.validators);
  }
}

TEST(RecordText, AnythingElseIsNoRecord) {
  // Mostly one broken rule apiece: a missing number or final newline, a sign, trailing characters,
  // fields out of order, repeated or unknown. 18446744073709551616 is 2^64, one more than the
  // largest size accepted above.
  for (std::string text : {"", "size=\n", "size=12", "size=-1\n", "size=1x\n", "size=18446744073709551616\n",
                           "etag=\"a\"\nsize=1\n", "size=1\nlast-modified=x\netag=\"a\"\n", "size=1\nsize=1\n",
                           "size=1\nowner=me\n", "size=1\netag=\"a\""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_record_text(text), std::nullopt);
  }
  // Values a record could not give back whole are not written at all.
  EXPECT_EQ(record_text({1, "\"a\nb\""}), std::nullopt);
  EXPECT_EQ(record_text({1, std::string(5000, 'e')}), std::nullopt);
}

class RevisionRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "f.bin").string();
    std::ofstream(path_) << "0123";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    // The probe uses its own attribute name, so the file still counts as unrecorded when a test
    // starts.
    if (::fsetxattr(fd_, "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user attributes on " << dir_ << ": " << std::strerror(errno);
  }
  void TearDown() override {
    // The table outlives the test, so stubs left in it would reach later tests.
    attribute_calls = saved_;
    if (fd_ >= 0) ::close(fd_);
  }

  // Must stay ahead of dir_, which is initialised from it in declaration order.
  ScratchDir scratch_dir_{"revision_record_"};
  fs::path dir_ = scratch_dir_.path();
  std::string path_;
  int fd_ = -1;
  const AttributeCalls saved_ = attribute_calls;
};

TEST_F(RevisionRecord, KeptAsAnAttributeOfTheFile) {
  EXPECT_EQ(read_revision_record(path_), std::nullopt);
  const Validators v{4, "\"e\"", date};
  write_revision_record(fd_, v);
  EXPECT_EQ(read_revision_record(path_), v);
  // The descriptor is open for writing only, yet the record must be readable through it.
  EXPECT_EQ(read_revision_record(fd_), v);
  char value[256];
  // Reads the raw attribute, because a round trip alone would not notice a changed name or format.
  const ssize_t n = ::getxattr(path_.c_str(), "user.quillmoor.validators", value, sizeof value);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "size=4\netag=\"e\"\nlast-modified=" + date + "\n");

  // A later record replaces it; one that cannot be kept removes it rather than leave it standing.
  write_revision_record(fd_, {9});
  EXPECT_EQ(read_revision_record(path_), Validators{9});
  write_revision_record(fd_, {9, std::string(5000, 'e')});
  EXPECT_EQ(read_revision_record(path_), std::nullopt);
}

// A file system that keeps no user attributes: the file counts as unrecorded, nothing fails, and
// a record it cannot replace does not outlive the write.
TEST_F(RevisionRecord, FileSystemWithoutUserAttributes) {
  write_revision_record(fd_, {4, "\"old\""});
  attribute_calls.get = [](const char*, const char*, void*, std::size_t) -> ssize_t { return errno = ENOTSUP, -1; };
  attribute_calls.fget = [](int, const char*, void*, std::size_t) -> ssize_t { return errno = ENOTSUP, -1; };
  // Removal is not stubbed, so the old record can still be taken off when setting the new one
  // fails.
  attribute_calls.fset = [](int, const char*, const void*, std::size_t, int) { return errno = ENOTSUP, -1; };
  EXPECT_EQ(read_revision_record(path_), std::nullopt);
  EXPECT_EQ(read_revision_record(fd_), std::nullopt);
  write_revision_record(fd_, {4, "\"new\""});
  // With the stubs still in place the read below would find nothing, whatever the file holds.
  attribute_calls = saved_;
  EXPECT_EQ(read_revision_record(path_), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::download
