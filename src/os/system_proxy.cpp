#include "os/system_proxy.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "os/desktop_settings.h"
#include "os/proxy_answer.h"

namespace quillmoor::os {

namespace {

// A line on standard error: the run goes on without the desktop's settings, and says why.
void warn(const std::string& why) {
  const std::string line = "quillmoor: desktop proxy settings not read: " + why + "; going on without them\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// The helper's whole environment: the variables that say where GLib finds the schemas and the
// settings, and none other. It writes nothing and waits on nothing: dconf keeps a runtime file in
// $XDG_RUNTIME_DIR (in ~/.cache without it) and could bring up a session bus, and under a device
// neither can be made. A runtime dconf profile is still read, by its name.
std::vector<std::string> helper_environment(const env::Environment& environment) {
  std::vector<std::string> kept;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "GSETTINGS_SCHEMA_DIR",
                           "GSETTINGS_BACKEND", "DCONF_PROFILE"})
    if (auto value = environment(name)) kept.push_back(std::string(name) + "=" + *value);
  const std::string runtime = environment("XDG_RUNTIME_DIR").value_or("");
  if (!runtime.empty() && !environment("DCONF_PROFILE") && exists(runtime + "/dconf.profile"))
    kept.push_back("DCONF_PROFILE=" + runtime + "/dconf.profile");
  kept.push_back("XDG_RUNTIME_DIR=/dev/null/quillmoor");
  kept.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/quillmoor");
  kept.push_back("GIO_USE_VFS=local");
  return kept;
}

// Starts `helper` with its answer's pipe `answer` as descriptor 3, the standard streams on
// /dev/null and no other descriptor of this process, no signal blocked: 0 with its process id in
// `started`, or the error of the start.
int start_helper(const std::string& helper, int answer, std::vector<std::string> environment, pid_t& started) {
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = helper, parent = std::to_string(::getpid());
  char* argv[] = {path.data(), parent.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, answer, 3);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int error = ::posix_spawn(&started, path.c_str(), &actions, &attributes, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return error;
}

int reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The helper's answer, or none when it sent none within `limit` (or more than an answer can be).
struct Answer {
  std::string bytes;
  bool in_time = true;
  bool whole = false;  // the helper closed its end: it is done
};

Answer read_answer(int from, std::chrono::milliseconds limit) {
  Answer answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer.in_time = false;
      return answer;
    }
    pollfd ready{from, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;  // the deadline is checked above
    const ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answer.whole = n == 0;
      return answer;
    }
    // Two host names: anything longer is not an answer.
    if (answer.bytes.size() + static_cast<std::size_t>(n) > 4096) return answer;
    answer.bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string shown(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string desktop_proxy_helper() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  const bool read = n > 0 && static_cast<std::size_t>(n) < sizeof self;
  std::string dir = read ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  dir.erase(dir.empty() ? 0 : dir.rfind('/'));
  const std::string installed = dir + "/../lib/quillmoor/desktop-proxy";
  const std::string built = dir + "/lib/quillmoor/desktop-proxy";
  // A missing helper is told when it cannot be started, by the installed name.
  return !exists(installed) && exists(built) ? built : installed;
}

SystemProxies read_system_proxies(std::chrono::milliseconds limit, const std::string& helper) {
  const env::Environment& environment = env::process_environment();
  if (!desktop_settings_may_exist(environment)) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  pid_t child = -1;
  const int error = start_helper(helper, ends[1], helper_environment(environment), child);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    warn(helper + ": " + std::strerror(error));
    return {};
  }
  const Answer answer = read_answer(ends[0], limit);
  ::close(ends[0]);
  if (!answer.whole) ::kill(child, SIGKILL);
  const int status = reap(child);
  if (!answer.in_time) {
    warn("the desktop's settings gave no answer within " + shown(limit));
    return {};
  }
  if (!answer.whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return decode_proxy_answer(answer.bytes).value_or(SystemProxies{});
}

}  // namespace quillmoor::os
