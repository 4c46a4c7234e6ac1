#include "download/record_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmoor::testing::read_file;
using quillmoor::testing::ScratchDir;
using quillmoor::testing::write_file;

const std::string monday = "Mon, 07 Dec 2026 10:00:00 GMT";

Revision sent(std::optional<std::uint64_t> size, std::optional<std::string> etag = std::nullopt,
              std::optional<std::string> modified = std::nullopt) {
  return revision_of(size, {std::move(etag), std::move(modified)});
}

const std::string head = "quillmoor records 2\n";
// Paragraphs as the program writes them.
std::string paragraph(const std::string& key, FileIdentity identity, Revision revision) {
  return record_file_text({{key, {identity, revision}}}).substr(head.size());
}
const std::string a_size_4 = paragraph("a.bin", {1, 2}, sent(4));
const std::string a_size_5 = paragraph("a.bin", {1, 2}, sent(5));
const std::string b_size_9 = paragraph("b.bin", {1, 3}, sent(9));

// The record file's calls to the disk, counted, and made to fail or to end the process at one of
// them as a crash would.
struct Disk {
  std::size_t written = 0;
  int writes = 0, flushes = 0;
  bool flush = true;  // flushes reach the disk; false where the test is not about them
  // The write or flush (counted from 1) at which the process ends; a write then leaves half its bytes.
  int crash_at_write = 0, crash_at_flush = 0;

  RecordFileCalls calls() {
    return {.write = [this](int fd, std::string_view bytes) -> boost::system::result<void> {
              if (++writes == crash_at_write) {
                (void)RecordFileCalls::write_whole(fd, bytes.substr(0, bytes.size() / 2));
                ::_exit(0);
              }
              written += bytes.size();
              return RecordFileCalls::write_whole(fd, bytes);
            },
            .sync = [this](int fd) {
              if (++flushes == crash_at_flush) ::_exit(0);
              return flush ? ::fsync(fd) : 0;
            }};
  }
};

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ::alarm(60); }
  void TearDown() override { ::alarm(0); }

  os::Directory opened() const {
    auto dir = os::Directory::open(dir_.string());
    EXPECT_TRUE(dir);
    return std::move(*dir);
  }
  fs::path at() const { return dir_ / record_file_name; }
  // A regular file beneath the directory, and the identity it has.
  FileIdentity made(const std::string& name, const std::string& bytes = "0123") const {
    write_file(dir_ / name, bytes);
    struct stat status;
    EXPECT_EQ(::stat((dir_ / name).c_str(), &status), 0);
    return identity_of(status);
  }
  static std::function<void(RecordEdit&)> put(const std::string& key, FileIdentity identity,
                                               std::optional<Revision> revision) {
    return [=](RecordEdit& edit) { edit.put(key, RecordEntry{identity, revision}); };
  }
  static std::function<void(RecordEdit&)> drop(const std::string& key) {
    return [=](RecordEdit& edit) { edit.drop(key); };
  }
  std::optional<RecordEntries> read_anew() const {
    RecordFile file(dir, "save/x", 1s);
    auto read = file.entries();
    if (!read || *read == nullptr) return std::nullopt;
    return **read;
  }
  std::uint64_t inode_of(const fs::path& path) const {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return static_cast<std::uint64_t>(status.st_ino);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir_)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir scratch_dir_{"record_file_"};
  fs::path dir_ = scratch_dir_.path();
  os::Directory dir = opened();
};

TEST_F(RecordFileTest, UpdatedAndReadBack) {
  RecordFile file(dir, "save/" + std::string(record_file_name), 100ms);
  auto none = file.entries();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  const FileIdentity a = made("a.bin"), b = made("b.bin");
  ASSERT_TRUE(file.update(put("a.bin", a, sent(10, "\"a\""))));
  ASSERT_TRUE(file.update(put("b.bin", b, sent(20))));
  ASSERT_TRUE(file.update(put("a.bin", a, sent(10, "\"a2\""))));
  const RecordEntries expected{{"a.bin", {a, sent(10, "\"a2\"")}}, {"b.bin", {b, sent(20)}}};
  EXPECT_EQ(read_record_file_text(read_file(at())), expected);
  auto read = file.entries();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, expected);
  EXPECT_EQ(read_anew(), expected);
  // Under the name only: no temporary file is left.
  EXPECT_EQ(names(), (std::vector<std::string>{"a.bin", "b.bin", record_file_name}));
}

// A file an earlier version wrote keeps its entries, and is rewritten in this form on the first
// update, since paragraphs appended to it would make it no file of either form.
TEST_F(RecordFileTest, AFileAnEarlierVersionWroteIsRewrittenInThisForm) {
  made("a.bin");
  write_file(at(), "quillmoor records 1\npath=a.bin\nfile=1:2\nsize=4\n\nend\n");
  RecordFile file(dir, "save/x", 1s);
  auto read = file.entries();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (RecordEntries{{"a.bin", {{1, 2}, sent(4)}}}));
  ASSERT_TRUE(file.update(put("b.bin", {1, 3}, sent(9))));
  EXPECT_EQ(read_file(at()), head + a_size_4 + b_size_9);
}

// What is at the record file's name and is no record file is never read as one, nor replaced.
TEST_F(RecordFileTest, WhatIsNoRecordFileIsNeitherReadNorReplaced) {
  using Why = RecordFileError::Why;
  const FileIdentity a = made("a.bin");
  struct Case {
    std::string name;
    std::function<void()> make;
    Why why;
  };
  const Case cases[] = {
      {"cut short", [&] { write_file(at(), "quillmoor records 1\npath=a.bin\nfile=1:2\n"); }, Why::damaged},
      {"a paragraph not whole before a whole one", [&] { write_file(at(), head + "path=a.bin\n\n" + a_size_4); },
       Why::damaged},
      {"empty", [&] { write_file(at(), ""); }, Why::damaged},
      {"another program's", [&] { write_file(at(), "hello\n"); }, Why::damaged},
      {"over the bound", [&] { fs::resize_file((write_file(at(), head), at()), record_file_limit + 1); },
       Why::too_large},
      // Sparse, it costs no disk, and would cost the memory it claims if read whole.
      {"far over the bound", [&] { fs::resize_file((write_file(at(), head), at()), std::uintmax_t{1} << 40); },
       Why::too_large},
      {"a directory", [&] { fs::create_directory(at()); }, Why::not_regular},
      {"a link", [&] { fs::create_symlink("a.bin", at()); }, Why::not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at());
    c.make();
    const auto before = fs::symlink_status(at()).type();
    const std::string bytes = before == fs::file_type::regular && fs::file_size(at()) < 4096 ? read_file(at()) : "";
    const auto size = before == fs::file_type::regular ? fs::file_size(at()) : 0;
    RecordFile file(dir, "save/x", 100ms);
    auto read = file.entries();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().why, c.why);
    auto updated = file.update(put("a.bin", a, sent(4)));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().why, c.why);
    EXPECT_EQ(fs::symlink_status(at()).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(at()), size);
      if (size < 4096) {
        EXPECT_EQ(read_file(at()), bytes);
      }
    }
  }
}

// A torn last paragraph, left by a crash or a full disk in the middle of an append, is read as
// nothing, and the next update cuts it off before it appends, so that nothing follows it.
TEST_F(RecordFileTest, ATornLastParagraphIsCutOffByTheNextUpdate) {
  const RecordEntries before{{"a.bin", {{1, 2}, sent(4)}}};
  const RecordEntries after{{"a.bin", {{1, 2}, sent(4)}}, {"b.bin", {{1, 3}, sent(9)}}};
  const std::string tails[] = {"path=c.bin\nfile=1:4\nsi", std::string(300, '\0'),
                               "path=c.bin\nfile=1:4\nsize=1\nsum=0000000000000000\n\n"};
  made("a.bin");
  made("b.bin");
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    write_file(at(), head + a_size_4 + tail);
    RecordFile file(dir, "save/x", 1s);
    auto read = file.entries();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, before);
    ASSERT_TRUE(file.update(put("b.bin", {1, 3}, sent(9))));
    EXPECT_EQ(read_file(at()), head + a_size_4 + b_size_9);
    EXPECT_EQ(read_anew(), after);
  }
}

// An update that could not be written whole (a full disk) leaves the file as it was.
TEST_F(RecordFileTest, AFailedAppendLeavesTheFileAsItWas) {
  made("a.bin");
  RecordFile first(dir, "save/x", 1s);
  ASSERT_TRUE(first.update(put("a.bin", {1, 2}, sent(4))));
  RecordFileCalls full_disk;
  full_disk.write = [](int fd, std::string_view bytes) -> boost::system::result<void> {
    (void)RecordFileCalls::write_whole(fd, bytes.substr(0, 7));
    return boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
  };
  RecordFile file(dir, "save/x", 1s, full_disk);
  auto updated = file.update(put("b.bin", {1, 3}, sent(9)));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), (RecordFileError{RecordFileError::Why::cannot_write,
                                              boost::system::errc::make_error_code(boost::system::errc::no_space_on_device)}));
  EXPECT_EQ(read_file(at()), head + a_size_4);
  // And what it holds is read again, not what the failed update made of it.
  auto read = file.entries();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (RecordEntries{{"a.bin", {{1, 2}, sent(4)}}}));
}

// An update is flushed only where, lost in a crash after the file's new bytes are written, it
// would leave an older entry speaking for those bytes: where it changes or drops what an entry of
// the same file says. A new entry lost leaves the file without a record; one of another file at
// the path leaves its revision unknown.
TEST_F(RecordFileTest, FlushedOnlyWhereAnOlderEntryWouldSpeak) {
  struct Case {
    std::string name;
    std::function<void(RecordEdit&)> change;
    int flushes;  // the file and the directory
    bool written = true;
  };
  const Case cases[] = {
      {"a new entry", put("b.bin", {1, 3}, sent(9)), 0},
      {"another file at the path", put("a.bin", {1, 99}, sent(5)), 0},
      {"another revision of the same file", put("a.bin", {1, 2}, sent(5)), 2},
      {"an entry that tells nothing, of the same file", put("a.bin", {1, 2}, std::nullopt), 2},
      {"a drop", drop("a.bin"), 2},
      {"the entry it holds", put("a.bin", {1, 2}, sent(4)), 0, false},
      {"a drop of no entry", drop("b.bin"), 0, false},
  };
  made("a.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at(), head + a_size_4);
    Disk disk;
    RecordFile file(dir, "save/x", 1s, disk.calls());
    ASSERT_TRUE(file.update(c.change));
    EXPECT_EQ(disk.flushes, c.flushes);
    EXPECT_EQ(disk.writes, c.written ? 1 : 0);
  }
}

// The fault this form mends: an update wrote the whole file, so that N files cost N^2 bytes.
// Now each appends its own paragraph, whatever the file holds.
TEST_F(RecordFileTest, AnUpdateCostsItsOwnEntryHoweverManyTheFileHolds) {
  constexpr std::uint64_t files = 2000;
  Disk disk{.flush = false};
  RecordFile file(dir, "save/x", 1s, disk.calls());
  auto key = [](std::uint64_t i) { return "dir" + std::to_string(i % 50) + "/file-" + std::to_string(i) + ".bin"; };
  RecordEntries expected;
  for (std::uint64_t i = 0; i < files; ++i) {
    const RecordEntry entry{{64768, 1000 + i}, sent(4000 + i, "\"" + std::to_string(i) + "\"", monday)};
    ASSERT_TRUE(file.update([&](RecordEdit& edit) { edit.put(key(i), entry); }));
    expected[key(i)] = entry;
  }
  const std::size_t size = fs::file_size(at());
  EXPECT_EQ(size, record_file_text(expected).size());
  EXPECT_EQ(disk.written, size) << "bytes written for " << files << " new entries";
  EXPECT_EQ(disk.flushes, 1) << "only the file's creation is flushed";

  // Every file started over at another revision: one paragraph each again, and a rewrite now and
  // then, never the whole file each time.
  disk.written = 0;
  for (std::uint64_t i = 0; i < files; ++i) {
    const RecordEntry entry{{64768, 1000 + i}, sent(5000 + i, "\"" + std::to_string(i) + "b\"", monday)};
    ASSERT_TRUE(file.update([&](RecordEdit& edit) { edit.put(key(i), entry); }));
    expected[key(i)] = entry;
  }
  EXPECT_LE(disk.written, 3 * size) << "bytes written for " << files << " changed entries";
  EXPECT_EQ(read_anew(), expected);
}

// Past a bounded multiple of its live entries the file is rewritten whole, its paragraphs once
// each; what it holds stays the same.
TEST_F(RecordFileTest, RewrittenWholeOnceItHasGrownPastItsEntries) {
  Disk disk{.flush = false};
  RecordFile file(dir, "save/x", 1s, disk.calls());
  RecordEntries expected;
  int rewrites = 0;
  std::uint64_t inode = 0;
  for (std::uint64_t i = 0; i < 4000; ++i) {
    const std::string key = "f" + std::to_string(i % 10);
    const RecordEntry entry{{1, i % 10}, sent(i, "\"" + std::to_string(i) + "\"")};
    ASSERT_TRUE(file.update([&](RecordEdit& edit) { edit.put(key, entry); }));
    expected[key] = entry;
    const std::size_t live = record_file_text(expected).size();
    const std::size_t size = fs::file_size(at());
    ASSERT_LE(size, record_file_growth * live + record_file_slack) << "after " << i + 1 << " updates";
    if (const std::uint64_t now = inode_of(at()); now != inode) {
      rewrites += inode != 0;
      inode = now;
      EXPECT_EQ(read_file(at()), record_file_text(expected)) << "a rewrite holds each entry once";
    }
  }
  EXPECT_GE(rewrites, 2);
  EXPECT_EQ(read_anew(), expected);
}

// A crash at any step of an update, appended or rewritten, leaves the entries as they were before
// it or as after it, and the next update goes on from there.
TEST_F(RecordFileTest, ACrashAtAnyStepLeavesTheEntriesBeforeOrAfter) {
  const RecordEntries before{{"a.bin", {{1, 2}, sent(4)}}, {"b.bin", {{1, 3}, sent(9)}}};
  const RecordEntries after{{"a.bin", {{1, 2}, sent(5)}}, {"b.bin", {{1, 3}, sent(9)}}};
  const std::string first_form = "quillmoor records 1\npath=a.bin\nfile=1:2\nsize=4\n\npath=b.bin\nfile=1:3\nsize=9\n\nend\n";
  struct Case {
    std::string name;
    std::string file;  // the record file before
    int crash_at_write = 0, crash_at_flush = 0;
    bool done;  // the entries after it
  };
  const Case cases[] = {
      {"appended: in the middle of its paragraph", head + a_size_4 + b_size_9, 1, 0, false},
      {"appended: before its flush", head + a_size_4 + b_size_9, 0, 1, true},
      {"appended: before the directory's flush", head + a_size_4 + b_size_9, 0, 2, true},
      // A file an earlier version wrote is rewritten whole on the first update.
      {"rewritten: in the middle of the new file", first_form, 1, 0, false},
      {"rewritten: before the new file's flush", first_form, 0, 1, false},
      {"rewritten: after the rename, before the directory's flush", first_form, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : names()) fs::remove(dir_ / name);
    write_file(at(), c.file);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) made(name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Disk disk{.flush = false, .crash_at_write = c.crash_at_write, .crash_at_flush = c.crash_at_flush};
      RecordFile file(dir, "save/x", 1s, disk.calls());
      (void)file.update(put("a.bin", {1, 2}, sent(5)));
      ::_exit(1);  // the crash never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no crash at that step";
    EXPECT_EQ(read_anew(), c.done ? after : before);
    // A temporary file a crash left behind is no record file, and is never read as one.
    RecordFile next(dir, "save/x", 1s);
    ASSERT_TRUE(next.update(put("c.bin", {1, 4}, sent(1))));
    RecordEntries then = c.done ? after : before;
    then["c.bin"] = {{1, 4}, sent(1)};
    EXPECT_EQ(read_anew(), then);
  }
}

// A record file this user may not write (another user's, in a directory both may write) cannot be
// appended to, and is rewritten whole instead, as the directory allows.
TEST_F(RecordFileTest, OneThisUserMayNotWriteIsRewrittenWhole) {
  made("a.bin");
  write_file(at(), head + a_size_4);
  fs::permissions(at(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_, fs::perms::all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root may write any file: the update is made as nobody.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    RecordFile file(dir, "save/x", 1s);
    ::_exit(file.update(put("b.bin", {1, 3}, sent(9))) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(at()), head + a_size_4 + b_size_9);
}

// A file written anew in place (the same inode) by another program is read whole, never as the
// continuation of the one read before, even where its first paragraphs are as long.
TEST_F(RecordFileTest, AnotherFileAtTheNameIsReadWhole) {
  write_file(at(), head + a_size_4);
  RecordFile file(dir, "save/x", 1s);
  ASSERT_TRUE(file.entries());
  const RecordEntries c_and_b{{"b.bin", {{1, 3}, sent(9)}}, {"c.bin", {{1, 2}, sent(4)}}};
  const std::string c_text = record_file_text({{"c.bin", {{1, 2}, sent(4)}}}).substr(head.size());
  ASSERT_EQ(c_text.size(), a_size_4.size());
  std::ofstream(at(), std::ios::binary | std::ios::trunc) << head + c_text + b_size_9;
  auto read = file.entries();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, c_and_b);
}

// A rewrite starts from the file read whole again: one damaged in place since it was read in part
// is never replaced unnoticed.
TEST_F(RecordFileTest, ADamagedFileIsNeverRewritten) {
  made("a.bin");
  std::string text = head;
  while (text.size() < record_file_slack) text += a_size_4 + a_size_5;
  write_file(at(), text);
  RecordFile file(dir, "save/x", 1s);
  auto read = file.entries();
  ASSERT_TRUE(read && *read);
  text[head.size() + 5] = 'b';  // "path=b.bin" in the first paragraph, whose sum no longer holds
  std::ofstream(at(), std::ios::binary | std::ios::in | std::ios::out) << text;
  for (int i = 0; i < 10; ++i) {
    auto updated = file.update(put("a.bin", {1, 2}, sent(100 + i)));
    if (!updated) {
      EXPECT_EQ(updated.error().why, RecordFileError::Why::damaged);
      EXPECT_EQ(read_file(at()).substr(0, text.size()), text);
      return;
    }
  }
  ADD_FAILURE() << "rewritten over the damage";
}

// Another run holding the directory's lock is waited for a short while, never for ever; the file is
// then left as it is.
TEST_F(RecordFileTest, LockHeldByAnotherRunIsWaitedForBriefly) {
  const FileIdentity a = made("a.bin");
  RecordFile file(dir, "save/x", 200ms);
  ASSERT_TRUE(file.update(put("a.bin", a, sent(4))));
  const std::string before = read_file(at());

  const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto updated = file.update(put("a.bin", a, sent(5)));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().why, RecordFileError::Why::held);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(read_file(at()), before);

  // A file that reads as damaged is read again under the lock before it is called so, since a run
  // cutting off a torn paragraph and appending in its place can make it seem so for a moment.
  write_file(dir_ / "damaged" / record_file_name, "quillmoor records 1\n");
  auto damaged_dir = os::Directory::open((dir_ / "damaged").string());
  ASSERT_TRUE(damaged_dir);
  const int held = ::open((dir_ / "damaged").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  RecordFile damaged(*damaged_dir, "save/x", 50ms);
  auto read = damaged.entries();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().why, RecordFileError::Why::held);
  ::close(held);
  read = damaged.entries();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().why, RecordFileError::Why::damaged);

  ::close(other);
  EXPECT_TRUE(file.update(put("a.bin", a, sent(5))));
}

// Two runs into one directory, each with what it read last: every update starts from the file as
// the other left it, so neither's entries are lost.
TEST_F(RecordFileTest, TwoRunsKeepEachOthersEntries) {
  RecordFile first(dir, "save/x", 1s), second(dir, "save/x", 1s);
  RecordEntries expected;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i);
    const FileIdentity id = made(name);
    ASSERT_TRUE((i % 2 ? second : first).update(put(name, id, sent(i))));
    expected[name] = {id, sent(i)};
  }
  for (RecordFile* file : {&first, &second}) {
    auto read = file->entries();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, expected);
  }
}

// The same with processes that update at the same time, over and over: each run records its files
// again and again (as files started over would be), so that the file is rewritten whole while the
// others append, and each file ends with the last revision its run gave it.
TEST_F(RecordFileTest, ConcurrentRunsLoseNoEntry) {
  constexpr int runs = 3, files = 40, rounds = 20;
  std::vector<std::vector<FileIdentity>> ids(runs);
  for (int r = 0; r < runs; ++r)
    for (int f = 0; f < files; ++f) ids[r].push_back(made(std::to_string(r) + "-" + std::to_string(f)));
  RecordFile start(dir, "save/x", 1s);
  ASSERT_TRUE(start.update(put("0-0", ids[0][0], sent(0))));
  struct stat created;
  ASSERT_EQ(::stat(at().c_str(), &created), 0);
  std::vector<pid_t> children;
  for (int r = 0; r < runs; ++r) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Disk disk{.flush = false};
      RecordFile file(dir, "save/x", 5s, disk.calls());
      int failed = 0;
      for (int round = 0; round < rounds; ++round)
        for (int f = 0; f < files; ++f)
          failed += !file.update(put(std::to_string(r) + "-" + std::to_string(f), ids[r][f], sent(round)));
      ::_exit(failed);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run's update failed";
  }
  auto read = read_anew();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), static_cast<std::size_t>(runs * files));
  for (const auto& [key, entry] : *read) EXPECT_EQ(entry.revision, sent(rounds - 1)) << key;
  struct stat now;
  ASSERT_EQ(::stat(at().c_str(), &now), 0);
  EXPECT_NE(now.st_ino, created.st_ino) << "never rewritten while the runs appended";
}

// An entry speaks only for the file it was written for. Once a run, the entries whose path holds
// no file go, and so do those whose path holds an empty file that is another; one whose file has
// bytes under another identity stays, since vfat and exFAT renumber inodes and the bytes may be
// the ones it speaks for.
TEST_F(RecordFileTest, EntriesOfGoneFilesAreDropped) {
  const FileIdentity kept = made("kept.bin"), gone = made("gone.bin"), emptied = made("emptied.bin"),
                     replaced = made("replaced.bin"), directory = made("now-a-dir");
  {
    RecordFile file(dir, "save/x", 1s);
    for (const auto& [name, id] : {std::pair{"kept.bin", kept}, {"gone.bin", gone}, {"emptied.bin", emptied},
                                   {"replaced.bin", replaced}, {"now-a-dir", directory}})
      ASSERT_TRUE(file.update(put(name, id, sent(4))));
  }
  // Moved aside rather than removed: while the old files live, no new one can take an inode number
  // of theirs and pass for them.
  fs::create_directory(dir_ / "aside");
  for (const char* name : {"gone.bin", "emptied.bin", "replaced.bin", "now-a-dir"})
    fs::rename(dir_ / name, dir_ / "aside" / name);
  made("emptied.bin", "");
  made("replaced.bin", "other bytes");
  fs::create_directory(dir_ / "now-a-dir");

  RecordFile next_run(dir, "save/x", 1s);
  const FileIdentity added = made("added.bin");
  ASSERT_TRUE(next_run.update(put("added.bin", added, sent(4))));
  auto read = next_run.entries();
  ASSERT_TRUE(read && *read);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : **read) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"added.bin", "kept.bin", "replaced.bin"}));
  EXPECT_EQ((*read)->at("replaced.bin").identity, replaced);
  EXPECT_EQ(read_anew(), **read);
}

}  // namespace
}  // namespace quillmoor::download
