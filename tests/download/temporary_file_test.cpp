#include "download/temporary_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::read_file;
using quillmoor::testing::ScratchDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so sorting makes the comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

class TemporaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "shared");
    fs::create_directories(dir_ / "outside");
  }

  // The shared directory, as the cache's writer holds the save directory.
  os::Directory shared() const {
    auto opened = os::Directory::open((dir_ / "shared").string());
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  // A temporary file for list.cache in the shared directory.
  boost::system::result<TemporaryFile> create(const os::Directory& in) const {
    return TemporaryFile::create(in, "list.cache", (dir_ / "shared/list.cache").string());
  }

  ScratchDir scratch_dir_{"temporary_file_"};
  fs::path dir_ = scratch_dir_.path();
};

// In a directory others can write to, a name planted in advance must never redirect the write.
TEST_F(TemporaryFileTest, CreateNewNeverOpensWhatIsThere) {
  const fs::path victim = dir_ / "outside/victim";
  std::ofstream(victim) << "not yours";
  std::ofstream(dir_ / "shared/file") << "someone's";
  fs::create_symlink(victim, dir_ / "shared/link");
  fs::create_symlink(dir_ / "outside/new", dir_ / "shared/dangling");
  const os::Directory in = shared();
  for (const char* name : {"file", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto fd = create_new(in, name);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), boost::system::errc::file_exists);
  }
  EXPECT_EQ(read_file(victim), "not yours");
  EXPECT_EQ(read_file(dir_ / "shared/file"), "someone's");
  EXPECT_EQ(names_in(dir_ / "outside"), std::vector<std::string>{"victim"});

  // A free name is created with the default permissions.
  const mode_t mask = ::umask(022);
  auto fd = create_new(in, "free");
  ::umask(mask);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(fs::status(dir_ / "shared/free").permissions(), fs::perms(0644));
}

TEST_F(TemporaryFileTest, CommittedIntoPlaceOrRemoved) {
  const std::string final_path = (dir_ / "shared/list.cache").string();
  const os::Directory in = shared();
  std::vector<std::string> names;
  {
    auto dropped = create(in);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("half"));
    names.push_back(fs::path(dropped->path()).filename().string());
  }
  EXPECT_TRUE(names_in(dir_ / "shared").empty());

  auto kept = create(in);
  ASSERT_TRUE(kept);
  names.push_back(fs::path(kept->path()).filename().string());
  ASSERT_TRUE(kept->write("whole"));
  ASSERT_TRUE(kept->commit());
  EXPECT_EQ(names_in(dir_ / "shared"), std::vector<std::string>{"list.cache"});
  EXPECT_EQ(read_file(final_path), "whole");

  // Names that cannot be told in advance: not the process id, not the same twice.
  for (const std::string& name : names) {
    EXPECT_TRUE(name.starts_with("list.cache.tmp.")) << name;
    EXPECT_EQ(name.size(), std::string("list.cache.tmp.").size() + 6) << name;
    EXPECT_EQ(name.find(std::to_string(::getpid())), std::string::npos) << name;
  }
  EXPECT_NE(names[0], names[1]);
}

// The sync runs on the whole file before it takes the final name; a sync that fails leaves
// neither name behind.
TEST_F(TemporaryFileTest, SyncedBeforeTheRenameAndAFailedSyncLeavesNothing) {
  const std::string final_path = (dir_ / "shared/list.cache").string();
  std::vector<std::string> seen;  // what each sync found: the bytes under the temporary name, the final name
  const os::Directory in = shared();
  auto file = create(in);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("whole"));
  const std::string temporary = file->path();
  ASSERT_TRUE(file->commit([&](int fd) {
    seen.push_back(read_file(temporary));
    seen.push_back(fs::exists(final_path) ? "final name taken" : "final name free");
    return ::fsync(fd);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"whole", "final name free"}));
  EXPECT_EQ(read_file(final_path), "whole");
  fs::remove(final_path);

  {
    auto failing = create(in);
    ASSERT_TRUE(failing);
    ASSERT_TRUE(failing->write("whole"));
    auto committed = failing->commit([](int) { return errno = EIO, -1; });
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), boost::system::errc::io_error);
  }
  EXPECT_TRUE(names_in(dir_ / "shared").empty());
}

// A commit whose close or rename fails leaves no temporary file, and what holds the final name as
// it was.
TEST_F(TemporaryFileTest, ACommitThatFailsLaterLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    Sync sync;
    bool final_name_taken;  // by a directory, which no file can be renamed over
    boost::system::errc::errc_t error;
  };
  const Case cases[] = {
      // As a close reporting a deferred write error fails; here the sync takes the descriptor first.
      {"the close", [](int fd) { return ::close(fd); }, false, boost::system::errc::bad_file_descriptor},
      {"the rename", ::fsync, true, boost::system::errc::is_a_directory},
  };
  const os::Directory in = shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "shared/list.cache");
    if (c.final_name_taken) fs::create_directory(dir_ / "shared/list.cache");
    {
      auto file = create(in);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->write("whole"));
      auto committed = file->commit(c.sync);
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), c.error);
    }
    EXPECT_EQ(names_in(dir_ / "shared"), c.final_name_taken ? std::vector<std::string>{"list.cache"}
                                                            : std::vector<std::string>{});
    EXPECT_EQ(fs::is_directory(dir_ / "shared/list.cache"), c.final_name_taken);
  }
}

// A signal that ends the process while the file is being written ends it as before, without the
// file.
TEST_F(TemporaryFileTest, EndingSignalsRemoveTheFile) {
  struct Case {
    const char* name;
    int signal;
    bool ignored;  // by the process before the file is made: a signal to ignore stays ignored
  };
  const Case cases[] = {{"SIGHUP", SIGHUP, false},   {"SIGINT", SIGINT, false},
                        {"SIGQUIT", SIGQUIT, false}, {"SIGTERM", SIGTERM, false},
                        {"SIGPIPE", SIGPIPE, false}, {"SIGUSR1", SIGUSR1, false},
                        {"SIGUSR2", SIGUSR2, false}, {"SIGALRM", SIGALRM, false},
                        {"ignored SIGINT", SIGINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const rlimit no_core{0, 0};  // SIGQUIT dumps core by default
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (c.ignored) ::signal(c.signal, SIG_IGN);
      const os::Directory in = shared();
      auto file = create(in);
      if (!file || !file->write("half")) ::_exit(3);
      ::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    // Whatever fails below, the child does not outlive its case, nor its file the next case.
    struct Reaper {
      pid_t pid;
      fs::path dir;
      ~Reaper() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
      }
    } reaper{child, dir_ / "shared"};
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(names_in(dir_ / "shared").size(), 1u);

    ::kill(child, c.signal);
    int status = 0;
    if (c.ignored) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the ignored signal ended the process";
      EXPECT_EQ(names_in(dir_ / "shared").size(), 1u);
      ::kill(child, SIGTERM);
    }
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.ignored ? SIGTERM : c.signal);
    EXPECT_TRUE(names_in(dir_ / "shared").empty());
  }
}

}  // namespace
}  // namespace quillmoor::download
