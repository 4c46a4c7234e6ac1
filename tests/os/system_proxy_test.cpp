// The desktop proxy lookup as the program ships it: GIO loaded by the helper program alone (this
// binary does not link it), against settings written to GSettings' keyfile and dconf stores in a
// scratch home.
#include "os/system_proxy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/proxy.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmoor::testing::read_file;
using quillmoor::testing::write_file;

// The helper as the build tree holds it.
const std::string helper = QUILLMOOR_BINARY_DIR "/lib/quillmoor/desktop-proxy";

SystemProxies looked_up(std::chrono::milliseconds limit = 2s) { return read_system_proxies(limit, helper); }

bool proxy_schema_installed() {
  return fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml") &&
         fs::exists("/usr/share/glib-2.0/schemas/gschemas.compiled");
}

// Children this process has seen end, counted by SIGCHLD: a lookup that starts none leaves it at 0.
std::atomic<int> children_ended{0};
extern "C" void count_child(int) { children_ended.fetch_add(1); }

// The desktop as a test makes it: a home of its own in a scratch directory, the variables GLib
// reads pointed there, and SIGCHLD counted; all as before when it goes.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!proxy_schema_installed()) GTEST_SKIP() << "GNOME's proxy schema is not installed";
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_RUNTIME_DIR",
                             "GSETTINGS_SCHEMA_DIR", "GSETTINGS_BACKEND", "DCONF_PROFILE"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
    fs::create_directories(home_);
    struct sigaction counting {};
    counting.sa_handler = count_child;
    sigemptyset(&counting.sa_mask);
    ::sigaction(SIGCHLD, &counting, &previous_);
    children_ended = 0;
  }

  void TearDown() override {
    ::sigaction(SIGCHLD, &previous_, nullptr);
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Settings in GSettings' keyfile store, the backend GIO itself carries.
  void use_keyfile(const std::string& content) {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    write_file(keyfile(), content);
  }
  fs::path keyfile() const { return home_ / ".config/glib-2.0/settings/keyfile"; }

  quillmoor::testing::ScratchDir scratch_{"system_proxy_"};
  fs::path home_ = scratch_.path() / "home";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  struct sigaction previous_ {};
};

const char manual[] =
    "[system/proxy]\nmode='manual'\n"
    "[system/proxy/http]\nhost='sys.example'\nport=3128\n"
    "[system/proxy/https]\nhost='secure.example'\nport=0\n";

bool gio_mapped_here() { return read_file("/proc/self/maps").find("libgio-2.0") != std::string::npos; }

TEST_F(Desktop, ReadsTheSettingsInTheHelperAlone) {
  struct Case {
    const char* name;
    std::string keyfile;
    std::string list;  // as the proxy table reads them
  };
  const Case cases[] = {
      {"manual", manual, "http=sys.example:3128;https=secure.example"},
      {"automatic configuration is not used", "[system/proxy]\nmode='auto'\n[system/proxy/http]\nhost='sys.example'\n", ""},
      {"nothing set", "", ""},
      // More than an answer can carry is no answer: the run reads no further than its bound.
      {"a host longer than 4 KiB", "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='" +
                                       std::string(5000, 'h') + "'\nport=3128\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_keyfile(c.keyfile);
    EXPECT_EQ(http::system_proxy_list(looked_up()), c.list);
  }
  EXPECT_EQ(children_ended, static_cast<int>(std::size(cases)));
  EXPECT_FALSE(gio_mapped_here());
}

// Where no settings can exist there is no lookup: no process, no cost.
TEST_F(Desktop, NoStoreNoProcess) {
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  EXPECT_EQ(http::system_proxy_list(looked_up()), "");
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  write_file(home_ / ".config/dconf/user", "");
  EXPECT_EQ(http::system_proxy_list(looked_up()), "");
  EXPECT_EQ(children_ended, 0);
}

// A store that never answers (a FIFO, as a home on a hung mount would be): after the limit the
// helper is killed and reaped, the run goes on without the settings and one line says so.
TEST_F(Desktop, AStoreThatNeverAnswersCostsTheLimitAndOneLine) {
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  fs::create_directories(keyfile().parent_path());
  ASSERT_EQ(::mkfifo(keyfile().c_str(), 0600), 0);
  ::alarm(20);  // without the limit the lookup would wait for ever: fail instead
  ::testing::internal::CaptureStderr();
  const SystemProxies found = looked_up(200ms);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::alarm(0);
  EXPECT_EQ(http::system_proxy_list(found), "");
  EXPECT_EQ(said, "quillmoor: desktop proxy settings not read: the desktop's settings gave no answer within 200 ms; going on without them\n");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
  EXPECT_EQ(errno, ECHILD);
}

// The helper is started, never this process forked: another thread running changes nothing.
TEST_F(Desktop, MadeWhileAnotherThreadRuns) {
  use_keyfile(manual);
  std::promise<void> done;
  std::thread other([finished = done.get_future()]() mutable { finished.wait(); });
  ::testing::internal::CaptureStderr();
  const SystemProxies found = looked_up();
  const std::string said = ::testing::internal::GetCapturedStderr();
  done.set_value();
  other.join();
  EXPECT_EQ(http::system_proxy_list(found), "http=sys.example:3128;https=secure.example");
  EXPECT_EQ(said, "");
}

// A helper that is not there (a broken installation) is said, and the run goes on without it.
TEST_F(Desktop, AMissingHelperIsSaid) {
  use_keyfile(manual);
  ::testing::internal::CaptureStderr();
  const SystemProxies found = read_system_proxies(2s, scratch_.path() / "desktop-proxy");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(http::system_proxy_list(found), "");
  EXPECT_EQ(said, "quillmoor: desktop proxy settings not read: " + (scratch_.path() / "desktop-proxy").string() +
                      ": No such file or directory; going on without them\n");
}

// The descriptors of process `pid`, each with what it leads to.
std::vector<std::pair<int, std::string>> descriptors_of(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    found.push_back({std::stoi(e.path().filename()), fs::read_symlink(e.path(), error).string()});
  }
  return found;
}

// The names of the variables process `pid` was started with.
std::vector<std::string> variables_of(pid_t pid) {
  std::vector<std::string> names;
  const std::string all = read_file("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    names.push_back(all.substr(at, all.find('=', at) - at));
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A line of /proc/PID/status, such as "SigBlk:\t0000000000000000".
std::string status_line(pid_t pid, const std::string& field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + field + ":");
  return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

// A run (a child of this test) waits in the lookup on a store that never answers. The helper it
// started holds no descriptor of the run's but its answer pipe, no variable of the run's but where
// the settings are kept, blocks no signal the run blocked, and dies with the run.
TEST_F(Desktop, TheLookupHoldsNothingOfTheRunAndDiesWithIt) {
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  fs::create_directories(keyfile().parent_path());
  ASSERT_EQ(::mkfifo(keyfile().c_str(), 0600), 0);
  const fs::path out = scratch_.path() / "run.out", marker = scratch_.path() / "marker";
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // so that an orphaned lookup comes back here to be reaped
  const pid_t run = ::fork();
  if (run == 0) {
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::open(marker.c_str(), O_RDONLY | O_CREAT, 0600);  // a descriptor of the run's, without close-on-exec
    ::setenv("QUILLMOOR_SECRET", "the run's own", 1);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    looked_up(60s);
    ::_exit(0);
  }
  pid_t lookup = 0;
  const std::string children = "/proc/" + std::to_string(run) + "/task/" + std::to_string(run) + "/children";
  for (int i = 0; i < 500 && lookup == 0; ++i) {
    const std::string listed = read_file(children);
    if (!listed.empty()) lookup = std::stoi(listed);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(lookup, 0) << "no lookup started";
  std::this_thread::sleep_for(100ms);  // well into GLib's start, waiting on the store

  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(lookup) + "/exe"), fs::canonical(helper));
  EXPECT_EQ(variables_of(lookup), (std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "GIO_USE_VFS",
                                                            "GSETTINGS_BACKEND", "HOME", "XDG_RUNTIME_DIR"}));
  EXPECT_EQ(status_line(lookup, "SigBlk"), "SigBlk:\t0000000000000000");
  for (const auto& [fd, target] : descriptors_of(lookup)) {
    SCOPED_TRACE(std::to_string(fd) + " -> " + target);
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null");
    } else if (fd == 3) {
      EXPECT_TRUE(target.starts_with("pipe:"));
    }
    EXPECT_NE(target, out.string());
    EXPECT_NE(target, marker.string());
  }

  ::kill(run, SIGTERM);
  ASSERT_EQ(::waitpid(run, nullptr, 0), run);
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 500 && reaped == 0; ++i) {
    reaped = ::waitpid(lookup, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(10ms);
  }
  if (reaped == 0) {
    ::kill(lookup, SIGKILL);
    ::waitpid(lookup, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(reaped, lookup) << "the lookup outlived the run";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_EQ(read_file(out), "");
}

// dconf, GIO's usual backend, against a database in the home: it would create or update its
// runtime file (under ~/.cache without XDG_RUNTIME_DIR) and print a warning for each write it
// could not make. The lookup writes no file and prints nothing.
TEST_F(Desktop, DconfWritesNothingAndPrintsNothing) {
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"))
    GTEST_SKIP() << "GIO's dconf backend is not installed";
  write_file(home_ / ".config/dconf/user", "");
  const fs::path out = scratch_.path() / "run.out";
  for (const char* runtime : {"", "/dev/null/run"}) {
    SCOPED_TRACE(*runtime ? runtime : "no XDG_RUNTIME_DIR");
    const pid_t run = ::fork();
    if (run == 0) {
      const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(output, 1);
      ::dup2(output, 2);
      if (*runtime) ::setenv("XDG_RUNTIME_DIR", runtime, 1);
      looked_up();
      ::_exit(0);
    }
    ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    EXPECT_EQ(read_file(out), "");
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(home_)) made.push_back(fs::relative(e.path(), home_));
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{".config", ".config/dconf", ".config/dconf/user"}));
  }
}

}  // namespace
}  // namespace quillmoor::os
