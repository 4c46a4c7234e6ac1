// The real program on a file system that refuses user extended attributes (ramfs, as vfat, exFAT
// and NFSv3 do): the revisions of partial files are kept in the save directory's record file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/record_file.h"
#include "support/files.h"
#include "support/hub_process.h"
#include "support/program.h"
#include "support/scratch_dir.h"

namespace quillmoor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using download::read_record_file_text;
using download::record_file_name;
using download::RecordEntries;

class RecordFileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    fs::create_directories(save_);
    if (::mount("ramfs", save_.c_str(), "ramfs", 0, nullptr) != 0)
      GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
    mounted_ = true;
    write_file(save_ / "probe", "");
    if (::setxattr((save_ / "probe").c_str(), "user.probe", "1", 1, 0) == 0)
      GTEST_SKIP() << "this ramfs keeps user attributes: nothing to show";
    fs::remove(save_ / "probe");
  }
  void TearDown() override {
    if (mounted_) ::umount2(save_.c_str(), MNT_DETACH);
  }

  // A repository of `files` (path, bytes) on the hub as ORG/NAME.
  void publish(const std::string& repository, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string order;
    for (const auto& [rel, bytes] : files) {
      write_file(root_ / repository / rel, bytes);
      order += rel + "\n";
    }
    write_file(root_ / repository / ".order", order);
  }
  HubProcess& hub(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root", root_.string(), "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    hub_.emplace(args);
    return *hub_;
  }
  // One run into the save directory, its output under `scratch`.
  std::vector<std::string> args(const std::string& repository) {
    return {"--m", hub_->url("/models/" + repository), "--o", save_.string()};
  }
  Outcome run(const std::string& repository) {
    Program program(args(repository), scratch_.string(), {}, scratch_.string());
    return program.wait();
  }
  void partial_file_of_another_revision(bool earlier_form);
  RecordEntries recorded() const {
    auto entries = read_record_file_text(read_file(save_ / record_file_name));
    EXPECT_TRUE(entries) << "no record file, or a damaged one";
    return entries.value_or(RecordEntries{});
  }

  // Declared before the hub, which serves from it, and the mount inside it.
  ScratchDir scratch_dir_{"quillmoor-records-"};
  fs::path scratch_ = scratch_dir_.path(), root_ = scratch_ / "hub", save_ = scratch_ / "save";
  std::string log_ = (scratch_ / "hub.log").string();
  std::optional<HubProcess> hub_;
  bool mounted_ = false;
};

// w.bin cut at 40 % of revision A; B published between the runs (ETag and Last-Modified both
// change). The rerun starts over, never completing A's head with B's tail: also from a record file
// in the form earlier versions wrote, as one left by the build before this one.
void RecordFileRun::partial_file_of_another_revision(bool earlier_form) {
  const std::string a = bytes_of(1'000'000, 1), b = bytes_of(1'000'000, 2);
  publish("org/model", {{"w.bin", a}});
  hub({});
  ASSERT_TRUE(hub_control(hub_->port(), "cut=400000"));
  const Outcome first = run("org/model");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(fs::file_size(save_ / "w.bin"), 400'000u);
  const RecordEntries entries = recorded();
  ASSERT_TRUE(entries.contains("w.bin"));
  ASSERT_TRUE(entries.at("w.bin").revision);
  EXPECT_TRUE(entries.at("w.bin").revision->etag);
  if (earlier_form) {
    const download::RecordEntry& entry = entries.at("w.bin");
    write_file(save_ / record_file_name, "quillmoor records 1\npath=w.bin\nfile=" + std::to_string(entry.identity.device) +
                                             ":" + std::to_string(entry.identity.inode) + "\n" +
                                             download::record_text(*entry.revision) + "\nend\n");
  }

  write_file(root_ / "org/model/w.bin", b);
  fs::last_write_time(root_ / "org/model/w.bin", fs::last_write_time(root_ / "org/model/w.bin") + 1h);
  ASSERT_TRUE(hub_control(hub_->port(), "reset"));
  const std::size_t logged = hub_log_lines(log_).size();
  const Outcome second = run("org/model");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(read_file(save_ / "w.bin") == b) << "the file is not revision B";
  const auto log = hub_log_lines(log_);
  std::vector<std::string> gets;
  for (std::size_t i = logged; i < log.size(); ++i)
    if (log[i].starts_with("GET /org/model/w.bin")) gets.push_back(log[i].substr(log[i].find("range: ")));
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0].starts_with("range: bytes=0-")) << gets[0];
  EXPECT_TRUE(read_file(save_ / record_file_name).starts_with("quillmoor records 2\n"));
}

TEST_F(RecordFileRun, PartialFileOfAnotherRevisionStartsOver) { partial_file_of_another_revision(false); }
TEST_F(RecordFileRun, PartialFileOfAnotherRevisionStartsOverFromAnEarlierVersionsRecords) {
  partial_file_of_another_revision(true);
}

// Two runs into one directory at the same time, each fetching a repository of its own: the record
// file ends with the entries of both.
TEST_F(RecordFileRun, TwoRunsAtOnceKeepBothTheirEntries) {
  std::vector<std::pair<std::string, std::string>> one, other;
  for (int i = 0; i < 6; ++i) {
    one.push_back({"one/" + std::to_string(i) + ".bin", bytes_of(60'000, static_cast<unsigned>(i))});
    other.push_back({"other/" + std::to_string(i) + ".bin", bytes_of(60'000, static_cast<unsigned>(10 + i))});
  }
  publish("org/one", one);
  publish("org/other", other);
  // Slow bodies (each sent in two blocks, 0.1 s apart), so that the runs overlap throughout.
  hub({"--rate", "300000"});
  fs::create_directories(scratch_ / "first");
  fs::create_directories(scratch_ / "second");
  Program first(args("org/one"), (scratch_ / "first").string(), {}, scratch_.string());
  Program second(args("org/other"), (scratch_ / "second").string(), {}, scratch_.string());
  for (Program* program : {&first, &second}) {
    const Outcome outcome = program->wait();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
  }
  const RecordEntries entries = recorded();
  for (const auto& files : {one, other}) {
    for (const auto& [rel, bytes] : files) {
      EXPECT_TRUE(read_file(save_ / rel) == bytes) << rel;
      ASSERT_TRUE(entries.contains(rel)) << rel << " has no entry";
      ASSERT_TRUE(entries.at(rel).revision);
      EXPECT_EQ(entries.at(rel).revision->size, bytes.size());
    }
  }
}

}  // namespace
}  // namespace quillmoor::testing
