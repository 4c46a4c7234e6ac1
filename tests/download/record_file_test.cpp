#include "download/record_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

TEST(RecordFileText, WritesReadableParagraphsAndReadsThemBack) {
  const RecordEntries entries{
      {"sub/w.bin", {{64768, 1234}, sent(300000, "\"a\"", monday)}},
      {"my%20notes.txt", {{64768, 99}, sent(std::nullopt, std::string(300, 'e'))}},
      {"x.bin", {{1, 2}, std::nullopt}},
  };
  const std::string text = record_file_text(entries);
  EXPECT_EQ(text,
            "quillmoor records 1\n"
            "path=my%20notes.txt\nfile=64768:99\netag-sha256=" + kept_value(std::string(300, 'e')).text + "\n\n"
            "path=sub/w.bin\nfile=64768:1234\nsize=300000\netag=\"a\"\nlast-modified=" + monday + "\n\n"
            "path=x.bin\nfile=1:2\n\n"
            "end\n");
  EXPECT_EQ(read_record_file_text(text), entries);
  EXPECT_EQ(read_record_file_text(record_file_text({})), RecordEntries{});
}

// Anything but a whole file this program wrote is no record file: a crash, a full disk or another
// program must never make entries vanish unnoticed, or one entry speak with another's lines.
TEST(RecordFileText, ReadsNothingElse) {
  const std::string head = "quillmoor records 1\n";
  const std::string entry = "path=a.bin\nfile=1:2\nsize=4\n\n";
  const std::string texts[] = {
      "",
      head,                              // cut short before its last line
      head + entry,                      // the same, after an entry
      head + entry.substr(0, 20),        // inside an entry
      head + entry + "end",              // the last line without its line feed
      head + entry + "end\nmore\n",      // something behind it
      "quillmoor records 2\n" + entry + "end\n",
      head + "file=1:2\npath=a.bin\n\nend\n",
      head + "path=\nfile=1:2\n\nend\n",
      head + "path=a.bin\nfile=1\n\nend\n",
      head + "path=a.bin\nfile=1:x\n\nend\n",
      head + "path=a.bin\nfile=1:2\nsize=four\n\nend\n",
      head + "path=a.bin\nfile=1:2\nwho=me\n\nend\n",
      head + entry + entry + "end\n",    // one path twice
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_record_file_text(text), std::nullopt);
  }
}

TEST(RecordKey, OneKeyForEverySpellingOfAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"w.bin", "w.bin"}, {"sub/w.bin", "sub/w.bin"}, {"sub//w.bin", "sub/w.bin"},
      {"./sub/./w.bin", "sub/w.bin"}, {"//w.bin/", "w.bin"}, {"%2e/w.bin", "%2e/w.bin"},
  };
  for (const auto& [relative, key] : cases) EXPECT_EQ(record_key(relative), key) << relative;
}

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
  static std::function<bool(RecordEntries&)> put(const std::string& key, FileIdentity identity, Revision revision) {
    return [=](RecordEntries& entries) {
      entries[key] = RecordEntry{identity, revision};
      return true;
    };
  }

  ScratchDir scratch_dir_{"record_file_"};
  fs::path dir_ = scratch_dir_.path();
  os::Directory dir = opened();
};

TEST_F(RecordFileTest, ReplacedWholeAndReadBack) {
  RecordFile file(dir, "save/" + std::string(record_file_name), 100ms);
  auto none = file.entries();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  const FileIdentity a = made("a.bin");
  ASSERT_TRUE(file.update(put("a.bin", a, sent(10, "\"a\""))));
  const RecordEntries expected{{"a.bin", {a, sent(10, "\"a\"")}}};
  EXPECT_EQ(read_record_file_text(read_file(at())), expected);
  auto read = file.entries();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, expected);
  // Under the name only: the temporary file is gone.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir_)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", record_file_name}));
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
      {"empty", [&] { write_file(at(), ""); }, Why::damaged},
      {"another program's", [&] { write_file(at(), "hello\n"); }, Why::damaged},
      {"over the bound", [&] { fs::resize_file((write_file(at(), "quillmoor records 1\n"), at()), record_file_limit + 1); },
       Why::too_large},
      // Sparse, it costs no disk, and would cost the memory it claims if read whole.
      {"far over the bound", [&] { fs::resize_file((write_file(at(), "quillmoor records 1\n"), at()), std::uintmax_t{1} << 40); },
       Why::too_large},
      {"a directory", [&] { fs::create_directory(at()); }, Why::not_regular},
      {"a link", [&] { fs::create_symlink("a.bin", at()); }, Why::not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at());
    c.make();
    const auto before = fs::symlink_status(at()).type();
    const auto size = fs::is_regular_file(fs::symlink_status(at())) ? fs::file_size(at()) : 0;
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
    }
  }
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

// The same with processes that update at the same time, over and over.
TEST_F(RecordFileTest, ConcurrentRunsLoseNoEntry) {
  constexpr int runs = 3, files = 40;
  std::vector<std::vector<FileIdentity>> ids(runs);
  for (int r = 0; r < runs; ++r)
    for (int f = 0; f < files; ++f) ids[r].push_back(made(std::to_string(r) + "-" + std::to_string(f)));
  std::vector<pid_t> children;
  for (int r = 0; r < runs; ++r) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RecordFile file(dir, "save/x", 5s);
      int failed = 0;
      for (int f = 0; f < files; ++f)
        failed += !file.update(put(std::to_string(r) + "-" + std::to_string(f), ids[r][f], sent(f)));
      ::_exit(failed);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run's update failed";
  }
  RecordFile file(dir, "save/x", 1s);
  auto read = file.entries();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), static_cast<std::size_t>(runs * files));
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
  fs::remove(dir_ / "gone.bin");
  fs::remove(dir_ / "emptied.bin");
  made("emptied.bin", "");
  fs::remove(dir_ / "replaced.bin");
  made("replaced.bin", "other bytes");
  fs::remove(dir_ / "now-a-dir");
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
}

}  // namespace
}  // namespace quillmoor::download
