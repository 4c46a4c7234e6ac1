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

#include "support/attributes.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::failing_attributes;
using quillmoor::testing::ScratchDir;

const std::string date = "Mon, 07 Dec 2026 10:00:00 GMT";

Revision sent(std::optional<std::uint64_t> size, std::optional<std::string> etag = std::nullopt,
              std::optional<std::string> modified = std::nullopt) {
  return revision_of(size, {std::move(etag), std::move(modified)});
}

const std::string long_etag = "\"" + std::string(4998, 'e') + "\"";
// The SHA-256 of long_etag.
const std::string long_etag_digest = "cc1ce214831696753b9750e792006f405594af140132c6919c6e21c79770ce39";

TEST(RecordText, WritesWhatIsKnownAndReadsOnlyWhatItWrites) {
  struct Case {
    Revision revision;
    std::string text;
  };
  const std::string obs_text = "\"A\xe9t\xe9\"";  // obs-text, as RFC 9110 allows in an entity tag
  const Case cases[] = {
      {sent(300000), "size=300000\n"},
      {sent(0, "\"a\""), "size=0\netag=\"a\"\n"},
      {sent(18446744073709551615u, std::nullopt, date), "size=18446744073709551615\nlast-modified=" + date + "\n"},
      {sent(7, "W/\"x y\"", date), "size=7\netag=W/\"x y\"\nlast-modified=" + date + "\n"},
      {sent(7, "\"a\tb\""), "size=7\netag=\"a\tb\"\n"},
      // An empty value is a value, not an absent one.
      {sent(7, ""), "size=7\netag=\n"},
      // A value too long for a record is kept as its digest, under a key of its own.
      {sent(7, long_etag, date), "size=7\netag-sha256=" + long_etag_digest + "\nlast-modified=" + date + "\n"},
      {sent(7, std::string(kept_value_limit, 'v')), "size=7\netag=" + std::string(kept_value_limit, 'v') + "\n"},
      {sent(7, "\"a\"", std::string(kept_value_limit + 1, 'd')),
       "size=7\netag=\"a\"\nlast-modified-sha256=" + kept_value(std::string(kept_value_limit + 1, 'd')).text + "\n"},
      // So is one that is not text: present, whatever its bytes.
      {sent(7, obs_text), "size=7\netag-sha256=" + kept_value(obs_text).text + "\n"},
      {sent(7, std::nullopt, "Mon\n07 Dec"), "size=7\nlast-modified-sha256=" + kept_value("Mon\n07 Dec").text + "\n"},
      // A whole answer whose size nothing stated is recorded without one until its end.
      {sent(std::nullopt, "\"a\""), "etag=\"a\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record_text(c.revision), c.text);
    EXPECT_EQ(read_record_text(c.text), c.revision);
  }
}

TEST(RecordText, ValuesAreKeptWholeOnlyAsShortText) {
  struct Case {
    std::string value;
    bool digest;
  };
  const Case cases[] = {
      {"\"abc\"", false},
      {std::string(kept_value_limit, 'v'), false},
      {std::string(kept_value_limit + 1, 'v'), true},
      {"\"A\xe9t\xe9\"", true},
      {"a\nb", true},
      {"a\rb", true},
      {std::string("a\0b", 3), true},
      {"a\x7f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const KeptValue kept = kept_value(c.value);
    EXPECT_EQ(kept.digest, c.digest);
    if (!c.digest) {
      EXPECT_EQ(kept.text, c.value);
    }
  }
  EXPECT_EQ(kept_value(long_etag), (KeptValue{long_etag_digest, true}));
  // Records of earlier versions kept long values whole: they still name the same revision.
  EXPECT_EQ(read_record_text("size=7\netag=" + long_etag + "\n"), sent(7, long_etag));
}

TEST(RecordText, AnythingElseIsNoRecord) {
  const std::string texts[] = {
      // A record that holds no line tells nothing of the bytes.
      "", "size=\n", "size=12", "size=-1\n", "size=1x\n", "size=18446744073709551616\n", "etag=\"a\"\nsize=1\n",
      "size=1\nlast-modified=x\netag=\"a\"\n", "size=1\nsize=1\n", "size=1\nowner=me\n", "size=1\netag=\"a\"",
      "size=1\netag=\"a\"\netag=\"a\"\n",
      // A digest is 64 lower-case hexadecimal digits, and stands in for the value, not beside it.
      "size=1\netag-sha256=abc\n", "size=1\netag-sha256=" + std::string(64, 'G') + "\n",
      "size=1\netag=\"a\"\netag-sha256=" + long_etag_digest + "\n",
      std::string("size=1\n\0\xff", 9)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_record_text(text), std::nullopt);
  }
}

class RevisionRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "f.bin").string();
    std::ofstream(path_) << "0123";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    if (::fsetxattr(fd_, "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user attributes on " << dir_ << ": " << std::strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The record of `name` in the directory, read as the transfer reads it.
  Record recorded(const os::AttributeCalls& calls = os::system_attributes, const char* name = "f.bin") const {
    auto dir = os::Directory::open(dir_.string());
    EXPECT_TRUE(dir);
    return read_revision_record(*dir, name, calls);
  }

  ScratchDir scratch_dir_{"revision_record_"};
  fs::path dir_ = scratch_dir_.path();
  std::string path_;
  int fd_ = -1;
};

TEST_F(RevisionRecord, KeptAsAnAttributeOfTheFile) {
  EXPECT_EQ(recorded(), Record{});
  const Revision v = sent(4, "\"e\"", date);
  write_revision_record(fd_, v);
  EXPECT_EQ(recorded(), kept_record(v));
  EXPECT_EQ(read_revision_record(fd_), kept_record(v));
  char value[256];
  const ssize_t n = ::getxattr(path_.c_str(), "user.quillmoor.validators", value, sizeof value);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "size=4\netag=\"e\"\nlast-modified=" + date + "\n");

  // A later record replaces it, whatever the length of the values.
  write_revision_record(fd_, sent(9));
  EXPECT_EQ(recorded(), kept_record(sent(9)));
  write_revision_record(fd_, sent(9, long_etag, std::string(5000, 'd')));
  EXPECT_EQ(recorded(), kept_record(sent(9, long_etag, std::string(5000, 'd'))));
}

// An attribute of the record's name that holds no record leaves the file's revision unknown,
// which is not the same as a file without one.
TEST_F(RevisionRecord, AttributeThatIsNoRecordIsUnreadable) {
  const std::string values[] = {std::string("\x01\xfe\0junk", 7), "size=4", "size=4\nsize=4\n", ""};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ASSERT_EQ(::fsetxattr(fd_, revision_attribute, value.data(), value.size(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(recorded(), Record{Record::Kind::unreadable});
    EXPECT_EQ(read_revision_record(fd_), Record{Record::Kind::unreadable});
  }
  // A value larger than any record (64 KiB, where the file system takes it), or a read that fails
  // for another reason than a missing attribute, is no better.
  for (const os::AttributeCalls& failing : {failing_attributes<ERANGE>, failing_attributes<EIO>}) {
    EXPECT_EQ(recorded(failing), Record{Record::Kind::unreadable});
    EXPECT_EQ(read_revision_record(fd_, failing), Record{Record::Kind::unreadable});
  }
  // No file, no record.
  EXPECT_EQ(recorded(os::system_attributes, "missing.bin"), Record{});
}

// A file system that keeps no user attributes: the file counts as unrecorded, nothing fails, and
// a record it cannot replace does not outlive the write.
TEST_F(RevisionRecord, FileSystemWithoutUserAttributes) {
  write_revision_record(fd_, sent(4, "\"old\""));
  // The removal alone still reaches the file, to show that it is asked for.
  os::AttributeCalls none = failing_attributes<ENOTSUP>;
  none.fremove = os::system_attributes.fremove;
  EXPECT_EQ(recorded(none), Record{});
  EXPECT_EQ(read_revision_record(fd_, none), Record{});
  write_revision_record(fd_, sent(4, "\"new\""), none);
  EXPECT_EQ(recorded(), Record{});
}

}  // namespace
}  // namespace quillmoor::download
