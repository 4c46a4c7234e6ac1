#include "download/records.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/attributes.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmoor::testing::failing_attributes;
using quillmoor::testing::read_file;
using quillmoor::testing::ScratchDir;
using quillmoor::testing::write_file;

const std::string date = "Mon, 07 Dec 2026 10:00:00 GMT";
const std::string long_etag = "\"" + std::string(4998, 'e') + "\"";

Revision sent(std::optional<std::uint64_t> size, std::optional<std::string> etag = std::nullopt,
              std::optional<std::string> modified = std::nullopt) {
  return revision_of(size, {std::move(etag), std::move(modified)});
}

// A file system that keeps no user attributes, as vfat, exFAT, NFSv3 and ramfs refuse them; its
// removals still reach the file, to show that an older attribute is asked to go.
os::AttributeCalls without_attributes() {
  os::AttributeCalls calls = failing_attributes<ENOTSUP>;
  calls.fremove = os::system_attributes.fremove;
  return calls;
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::alarm(60);
    write_file(dir_ / "f.bin", "0123");
    fd_ = ::open((dir_ / "f.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    if (::fsetxattr(fd_, "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user attributes on " << dir_ << ": " << std::strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::alarm(0);
  }

  fs::path record_file() const { return dir_ / record_file_name; }
  // The record file's entries as they are on disk; none without a record file.
  std::optional<RecordEntries> on_disk() const {
    if (!fs::exists(record_file())) return std::nullopt;
    return read_record_file_text(read_file(record_file()));
  }
  FileIdentity identity(const std::string& name = "f.bin") const {
    struct stat status;
    EXPECT_EQ(::stat((dir_ / name).c_str(), &status), 0);
    return identity_of(status);
  }
  void replace_record_file(const RecordEntries& entries) const { write_file(record_file(), record_file_text(entries)); }

  ScratchDir scratch_dir_{"records_"};
  fs::path dir_ = scratch_dir_.path();
  SaveDir save_{dir_.string()};
  int fd_ = -1;
};

TEST_F(RecordsTest, KeptAsAnAttributeOfTheFile) {
  Records records(save_, "c-index.cache");
  EXPECT_EQ(records.read("f.bin"), Record{});
  bool no_record_file = false;
  EXPECT_EQ(records.read_locked(fd_, "f.bin", no_record_file), Record{});
  EXPECT_TRUE(no_record_file);
  const Revision v = sent(4, "\"e\"", date);
  ASSERT_TRUE(records.keep(fd_, "f.bin", v, no_record_file));
  EXPECT_EQ(records.read("f.bin"), kept_record(v));
  EXPECT_EQ(records.read(fd_, "f.bin"), kept_record(v));
  char value[256];
  const ssize_t n = ::getxattr((dir_ / "f.bin").c_str(), revision_attribute, value, sizeof value);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "size=4\netag=\"e\"\nlast-modified=" + date + "\n");
  // Where attributes work, no record file is made.
  EXPECT_FALSE(fs::exists(record_file()));

  // A later record replaces it, whatever the length of the values.
  ASSERT_TRUE(records.keep(fd_, "f.bin", sent(9)));
  EXPECT_EQ(records.read("f.bin"), kept_record(sent(9)));
  ASSERT_TRUE(records.keep(fd_, "f.bin", sent(9, long_etag, std::string(5000, 'd'))));
  EXPECT_EQ(records.read("f.bin"), kept_record(sent(9, long_etag, std::string(5000, 'd'))));
}

// An attribute of the record's name that holds no record leaves the file's revision unknown,
// which is not the same as a file without one; the record file is not asked then.
TEST_F(RecordsTest, AttributeThatIsNoRecordIsUnreadable) {
  Records records(save_, "c-index.cache");
  replace_record_file({{"f.bin", {identity(), sent(4)}}});
  const std::string values[] = {std::string("\x01\xfe\0junk", 7), "size=4", "size=4\nsize=4\n", ""};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ASSERT_EQ(::fsetxattr(fd_, revision_attribute, value.data(), value.size(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(records.read("f.bin"), Record{Record::Kind::unreadable});
    EXPECT_EQ(records.read(fd_, "f.bin"), Record{Record::Kind::unreadable});
  }
  // A value larger than any record (64 KiB, where the file system takes it), or a read that fails
  // for another reason than a missing attribute, is no better.
  for (const os::AttributeCalls& failing : {failing_attributes<ERANGE>, failing_attributes<EIO>}) {
    Records failing_records(save_, "c-index.cache", failing);
    EXPECT_EQ(failing_records.read("f.bin"), Record{Record::Kind::unreadable});
  }
  // No file, no record.
  EXPECT_EQ(records.read("missing.bin"), Record{});
}

// Where the file system refuses the attribute, the record goes to the record file, keyed by the
// file's path and identity, and an older attribute does not outlive the write.
TEST_F(RecordsTest, RefusedAttributeGoesToTheRecordFile) {
  ASSERT_TRUE(write_revision_attribute(fd_, sent(4, "\"old\"")));
  Records records(save_, "c-index.cache", without_attributes());
  const Revision v = sent(4, "\"new\"", date);
  ASSERT_TRUE(records.keep(fd_, "./f.bin", v));
  EXPECT_EQ(on_disk(), (RecordEntries{{"f.bin", {identity(), v}}}));
  EXPECT_EQ(read_revision_record(fd_), Record{}) << "the older attribute stayed";
  for (const std::string path : {"f.bin", ".//f.bin"}) {
    EXPECT_EQ(records.read(path), kept_record(v));
    EXPECT_EQ(records.read(fd_, path), kept_record(v));
  }
  // The same directory reached by another spelling of its path finds the same records.
  const SaveDir again((dir_ / "." / "").string());
  EXPECT_EQ(Records(again, "other-index.cache", without_attributes()).read("f.bin"), kept_record(v));

  // Once the attribute works, it speaks, and the entry goes: also after a read under the lock, which
  // met the record file.
  Records working(save_, "c-index.cache");
  bool no_record_file = true;
  EXPECT_EQ(working.read_locked(fd_, "f.bin", no_record_file), kept_record(v));
  EXPECT_FALSE(no_record_file);
  ASSERT_TRUE(working.keep(fd_, "f.bin", sent(4, "\"newer\""), no_record_file));
  EXPECT_EQ(read_revision_record(fd_), kept_record(sent(4, "\"newer\"")));
  EXPECT_EQ(on_disk(), RecordEntries{});
}

// An entry speaks for the file it was written for and for no other; where the file at its path may
// or may not be that file, the revision of its bytes is unknown, and the file starts over.
TEST_F(RecordsTest, EntriesSpeakOnlyForTheirOwnFile) {
  using Kind = Record::Kind;
  const Revision v = sent(4, "\"a\"");
  write_file(dir_ / "g.bin", "4567");
  write_file(dir_ / "empty.bin", "");
  struct Case {
    std::string name;
    std::optional<RecordEntries> entries;  // the record file; none for no file
    std::string read;                      // the file looked up
    Record::Kind kind;
  };
  const FileIdentity f = identity(), g = identity("g.bin"), empty = identity("empty.bin");
  const FileIdentity other{f.device, f.inode + 1000000};
  const Case cases[] = {
      {"no record file", std::nullopt, "f.bin", Kind::none},
      {"no entry for it", RecordEntries{{"g.bin", {g, v}}}, "f.bin", Kind::none},
      {"its entry", RecordEntries{{"f.bin", {f, v}}}, "f.bin", Kind::kept},
      {"its entry, telling nothing", RecordEntries{{"f.bin", {f, std::nullopt}}}, "f.bin", Kind::unreadable},
      // Another file at its path since (replaced, or an inode the kernel renumbered).
      {"its path's entry, another identity", RecordEntries{{"f.bin", {other, v}}}, "f.bin", Kind::unreadable},
      {"its path's entry, another identity, an empty file", RecordEntries{{"empty.bin", {other, v}}}, "empty.bin",
       Kind::none},
      // Its identity under another name (a file system that folds case), or an inode number reused.
      {"its identity under another path", RecordEntries{{"F.BIN", {f, v}}}, "f.bin", Kind::unreadable},
      {"its identity under another path, an empty file", RecordEntries{{"EMPTY.BIN", {empty, v}}}, "empty.bin",
       Kind::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_file());
    if (c.entries) replace_record_file(*c.entries);
    Records records(save_, "c-index.cache", without_attributes());
    const Record read = records.read(c.read);
    EXPECT_EQ(read.kind, c.kind);
    if (c.kind == Kind::kept) {
      EXPECT_EQ(read.revision, v);
    }
  }
  // A record file that cannot be read leaves the revision of every file with bytes unknown.
  for (const std::string text : {"quillmoor records 1\n", "junk"}) {
    SCOPED_TRACE(text);
    write_file(record_file(), text);
    Records records(save_, "c-index.cache", without_attributes());
    EXPECT_EQ(records.read("f.bin"), Record{Kind::unreadable});
    EXPECT_EQ(records.read("empty.bin"), Record{});
  }
}

// Every name of a file speaks for its bytes alike, as its attribute would.
TEST_F(RecordsTest, EveryNameOfAFileIsRecordedAlike) {
  ASSERT_EQ(::link((dir_ / "f.bin").c_str(), (dir_ / "F.BIN").c_str()), 0);
  Records records(save_, "c-index.cache", without_attributes());
  ASSERT_TRUE(records.keep(fd_, "F.BIN", sent(4, "\"a\"")));
  ASSERT_TRUE(records.keep(fd_, "f.bin", sent(4, "\"b\"")));
  EXPECT_EQ(records.read("F.BIN"), kept_record(sent(4, "\"b\"")));
  EXPECT_EQ(records.read("f.bin"), kept_record(sent(4, "\"b\"")));
}

// Where neither the attribute nor the record file takes the record, the file goes unrecorded; that
// stops its body only when an older record would speak for the new bytes.
TEST_F(RecordsTest, UnrecordedOnlyWhereNoOlderRecordWouldSpeak) {
  using Why = RecordFileError::Why;
  const Revision older = sent(4, "\"old\""), newer = sent(4, "\"new\"");
  struct Case {
    std::string name;
    std::optional<RecordEntries> entries;  // the record file before; none for no file
    std::string text = "";                 // or this text, when there are no entries
    bool held = false;                     // another run holds its lock throughout
    std::optional<Why> refused{};          // none: the body may be written
  };
  const FileIdentity f = identity();
  const Case cases[] = {
      {"held, no entry", RecordEntries{}, "", true},
      {"held, an older entry", RecordEntries{{"f.bin", {f, older}}}, "", true, Why::held},
      {"held, an entry of the same revision", RecordEntries{{"f.bin", {f, newer}}}, "", true},
      {"held, an older entry under another name", RecordEntries{{"F.BIN", {f, older}}}, "", true, Why::held},
      // Another identity at its path speaks for nothing once this file's bytes are written.
      {"held, an entry of another file at its path", RecordEntries{{"f.bin", {{f.device, f.inode + 1}, older}}}, "",
       true},
      {"damaged", std::nullopt, "quillmoor records 1\npath=", false, Why::damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_file());
    if (c.entries) replace_record_file(*c.entries);
    if (!c.text.empty()) write_file(record_file(), c.text);
    const std::string before = read_file(record_file());
    const int lock = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c.held) {
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    Records records(save_, "c-index.cache", without_attributes(), 50ms);
    auto kept = records.keep(fd_, "f.bin", newer);
    ::close(lock);
    if (c.refused) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), Unrecorded{.file = {*c.refused}});
    } else {
      EXPECT_TRUE(kept);
    }
    EXPECT_EQ(read_file(record_file()), before);
  }

  // An attribute that can be neither replaced nor removed would speak for the new bytes itself.
  Records records(save_, "c-index.cache", failing_attributes<EACCES>);
  auto kept = records.keep(fd_, "f.bin", newer);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), (Unrecorded{.attribute_stays = true, .error = make_error_code(boost::system::errc::permission_denied)}));
}

TEST_F(RecordsTest, TellsItsOwnFiles) {
  Records records(save_, "c-index.cache", without_attributes());
  ASSERT_TRUE(records.keep(fd_, "f.bin", sent(4)));
  write_file(dir_ / "c-index.cache", "[]");
  write_file(dir_ / "d-index.cache", "[]");
  struct Case {
    std::string name;
    std::optional<OwnFile> own;
  };
  const Case cases[] = {{"c-index.cache", OwnFile::cache}, {record_file_name, OwnFile::records},
                        {"d-index.cache", std::nullopt}, {"f.bin", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status;
    ASSERT_EQ(::stat((dir_ / c.name).c_str(), &status), 0);
    EXPECT_EQ(records.own_file(status), c.own);
  }
}

}  // namespace
}  // namespace quillmoor::download
