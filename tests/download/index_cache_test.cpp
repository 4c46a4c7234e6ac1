#include "download/index_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_hub.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::file_entry;
using testing::listing;
using testing::run_task;
using quillmoor::testing::read_file;
using quillmoor::testing::ScratchDir;

const std::string address = "https://hub.example/models/o/m";
const std::string top_listing = address + "?json=true";

class IndexCache : public ::testing::Test {
 protected:
  Result<FileList> cached(FakeHub& hub, const fs::path& save) {
    SaveDir dir(save.string());
    return run_task(index_cache(address, dir, hub.fetch()));
  }

  ScratchDir scratch_dir_{"index_cache_"};
  fs::path dir_ = scratch_dir_.path();
};

TEST_F(IndexCache, FetchedOnceThenReadBackWithoutAsking) {
  FakeHub hub{{{top_listing, listing({file_entry("a", "/o/m/a"), file_entry("b", "/o/m/b")})}}};
  const fs::path save = dir_ / "several/levels/deep";

  auto first = cached(hub, save);
  ASSERT_TRUE(first) << first.error().words << ": " << first.error().cause;
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(read_file(save / cache_name(address)), cache_document(*first));
  EXPECT_EQ(hub.asked.size(), 1u);

  hub.answers.clear();  // any listing asked for now would be a fault
  auto second = cached(hub, save);
  ASSERT_TRUE(second) << second.error().words << ": " << second.error().cause;
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(hub.asked.size(), 1u);
}

TEST_F(IndexCache, EmptyRepositoryLeavesNoTrace) {
  FakeHub hub{{{top_listing, listing({})}}};
  auto files = cached(hub, dir_ / "save");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  EXPECT_FALSE(fs::exists(dir_ / "save"));
}

TEST_F(IndexCache, FailuresStopTheRun) {
  std::ofstream(dir_ / "plain") << "a plain file";
  fs::create_directories(dir_ / "cut");
  std::ofstream(dir_ / "cut" / cache_name(address)) << R"([{"name":"a","path":"/o/m/a")";
  struct Case {
    std::string name;
    fs::path save;
    std::map<std::string, Result<ListingAnswer>> answers;
    std::string words;
  };
  const Case cases[] = {
      {"listing fault", dir_ / "save", {{top_listing, testing::answer("{}")}}, "解析文件列表失败"},
      {"cache file cut off", dir_ / "cut", {}, "读取缓存文件失败"},
      // A plain file where the save directory or the cache file's directory should be.
      {"save directory cannot be made", dir_ / "plain/save", {{top_listing, listing({file_entry("a", "/o/m/a")})}},
       "创建保存目录失败"},
      {"cache cannot be written", dir_ / "plain", {{top_listing, listing({file_entry("a", "/o/m/a")})}},
       "写入缓存文件失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub{c.answers};
    auto files = cached(hub, c.save);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().words, c.words);
    EXPECT_FALSE(files.error().cause.empty());
  }
  EXPECT_EQ(read_file(dir_ / "plain"), "a plain file");
  EXPECT_EQ(read_file(dir_ / "cut" / cache_name(address)), R"([{"name":"a","path":"/o/m/a")");
  EXPECT_FALSE(fs::exists(dir_ / "save"));
}

// A write that fails once the temporary file exists (here the file size limit, a full disk alike)
// stops the run and leaves neither the temporary file nor a cache file behind.
TEST_F(IndexCache, WriteFailingMidwayLeavesNoFile) {
  const fs::path save = dir_ / "save";
  fs::create_directories(save);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
    const rlimit small{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &small);
    FakeHub hub{{{top_listing, listing({file_entry("a", "/o/m/a")})}}};
    auto files = cached(hub, save);
    const bool stopped = !files && files.error().words == "写入缓存文件失败" &&
                         files.error().cause.find("File too large") != std::string::npos;
    ::_exit(stopped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(fs::is_empty(save));
}

// An openat2 that refuses to create files, as a save directory on a read-only mount does.
long refusing_new_files(int dir, const char* path, open_how* how, std::size_t size) {
  if ((how->flags & O_CREAT) != 0) return errno = EROFS, -1;
  return os::kernel_openat2(dir, path, how, size);
}

// A cache file that cannot be made, or cannot take its name (here a directory another program
// made there during the walk), stops the run and leaves no temporary file behind.
TEST_F(IndexCache, CacheFileThatCannotBeMadeOrPutInPlaceStopsTheRun) {
  const fs::path save = dir_ / "save";
  const fs::path cache = save / cache_name(address);
  struct Case {
    std::string name;
    os::Openat2 openat2;
    bool taken_during_the_walk;  // the cache's name, by a directory
    std::string why;
  };
  const Case cases[] = {
      {"no file can be made", refusing_new_files, false, "Read-only file system"},
      {"its name taken", os::kernel_openat2, true, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(save);
    fs::create_directories(save);
    FakeHub hub{{{top_listing, listing({file_entry("a", "/o/m/a")})}}};
    FetchListing fetch = [&, served = hub.fetch()](const url::Url& listing, std::size_t max_bytes) {
      if (c.taken_during_the_walk) fs::create_directory(cache);
      return served(listing, max_bytes);
    };
    SaveDir dir(save.string(), SaveDir::Confinement::none, c.openat2);
    auto files = run_task(index_cache(address, dir, fetch));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().words, "写入缓存文件失败");
    EXPECT_EQ(files.error().cause, cache.string() + ": " + c.why);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(save)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.taken_during_the_walk ? std::vector<std::string>{cache_name(address)}
                                             : std::vector<std::string>{});
  }
}

// A cache file in a save directory others can write to is read no further than the records a walk
// keeps: one past that bound is no list this program wrote, and stops the run untouched.
TEST_F(IndexCache, CacheFileOverTheWalksBoundStopsTheRun) {
  const FileList files = {{"a", "/o/m/a", "file", 1, 0}, {"b", "/o/m/b", "file", 2, 0}, {"c", "/o/m/c", "file", 3, 0}};
  std::size_t total = 0;
  for (const DlFile& f : files) total += record_bytes(f);
  const fs::path save = dir_ / "save";
  fs::create_directories(save);
  const fs::path cache = save / cache_name(address);
  std::ofstream(cache) << cache_document(files);
  for (const std::size_t bound : {total, total - 1}) {
    SCOPED_TRACE(bound);
    FakeHub hub{{}};
    SaveDir save_dir(save.string());
    auto read = run_task(index_cache(address, save_dir, hub.fetch(), WalkLimits{.record_bytes = bound}));
    EXPECT_TRUE(hub.asked.empty());
    EXPECT_EQ(read_file(cache), cache_document(files));
    if (bound == total) {
      ASSERT_TRUE(read) << read.error().cause;
      EXPECT_EQ(*read, files);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().words, "读取缓存文件失败");
    EXPECT_EQ(read.error().cause, "\"" + cache.string() + "\": its entries take more than " + std::to_string(bound) +
                                      " bytes, more than any file list this program writes; delete this file and "
                                      "the next run fetches the listings again");
  }
}

TEST_F(IndexCache, FifoAtTheCachePathStopsTheRunAtOnce) {
  const fs::path save = dir_ / "save";
  fs::create_directories(save);
  ASSERT_EQ(::mkfifo((save / cache_name(address)).c_str(), 0600), 0);
  ::alarm(20);  // opening a FIFO for reading waits for a writer: a hang fails instead of blocking
  FakeHub hub{{}};
  auto files = cached(hub, save);
  ::alarm(0);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().words, "读取缓存文件失败");
  EXPECT_EQ(files.error().cause, "\"" + (save / cache_name(address)).string() +
                                     "\": not a regular file; delete this file and the next run fetches the "
                                     "listings again");
  EXPECT_TRUE(hub.asked.empty());
}

// In a save directory others can write to, a link planted at the name an earlier version wrote its
// temporary file under leads nowhere, whether its target exists or not.
TEST_F(IndexCache, LinksPlantedBesideTheCacheAreNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "not yours";
  for (const fs::path& target : {victim, dir_ / "created"}) {
    SCOPED_TRACE(target.filename().string());
    const fs::path save = dir_ / ("shared-" + target.filename().string());
    fs::create_directories(save);
    const fs::path cache = save / cache_name(address);
    fs::create_symlink(target, cache.string() + ".tmp." + std::to_string(::getpid()));

    FakeHub hub{{{top_listing, listing({file_entry("a", "/o/m/a")})}}};
    auto files = cached(hub, save);
    ASSERT_TRUE(files) << files.error().words << ": " << files.error().cause;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
    EXPECT_EQ(read_file(cache), cache_document(*files));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(save)) ++entries;
    EXPECT_EQ(entries, 2u) << "the cache and the link, no temporary file";
  }
  EXPECT_EQ(read_file(victim), "not yours");
  EXPECT_FALSE(fs::exists(dir_ / "created"));
}

}  // namespace
}  // namespace quillmoor::download
