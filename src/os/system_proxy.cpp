#include "os/system_proxy.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "env/environment.h"
#include "os/descriptor.h"
#include "os/desktop_settings.h"
#include "os/ending_signals.h"
#include "os/proxy_answer.h"

namespace quillmoor::os {

namespace {

// GIO is opened when the desktop's settings are read, and not linked: most runs take their
// proxies from the environment and never need it, and GIO with GLib and their own libraries would
// cost every run, --version included, megabytes of mapped pages and their start-up binding.
// The headers give the calls' types only.
struct Gio {
  decltype(&g_settings_schema_source_get_default) source_get_default;
  decltype(&g_settings_schema_source_lookup) source_lookup;
  decltype(&g_settings_schema_has_key) schema_has_key;
  decltype(&g_settings_schema_unref) schema_unref;
  decltype(&g_settings_new_full) settings_new_full;
  decltype(&g_settings_get_string) get_string;
  decltype(&g_settings_get_int) get_int;
  decltype(&g_object_unref) object_unref;
  decltype(&g_free) free_text;
};

template <class F>
bool look_up(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

// The calls, or none when the library is missing: then there are no desktop settings to read.
// Loaded once and never unloaded (GLib cannot be).
std::optional<Gio> load_gio() {
  void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  Gio gio{};
  // dlsym searches the library's own dependencies too: g_object_unref and g_free live there.
  bool found = look_up(library, "g_settings_schema_source_get_default", gio.source_get_default) &&
               look_up(library, "g_settings_schema_source_lookup", gio.source_lookup) &&
               look_up(library, "g_settings_schema_has_key", gio.schema_has_key) &&
               look_up(library, "g_settings_schema_unref", gio.schema_unref) &&
               look_up(library, "g_settings_new_full", gio.settings_new_full) &&
               look_up(library, "g_settings_get_string", gio.get_string) &&
               look_up(library, "g_settings_get_int", gio.get_int) &&
               look_up(library, "g_object_unref", gio.object_unref) &&
               look_up(library, "g_free", gio.free_text);
  if (!found) return std::nullopt;
  return gio;
}

// One schema's settings and which keys it has; empty when the schema is not installed
// (g_settings_new would abort).
class Settings {
 public:
  Settings(const Gio& gio, const char* id) : gio_(gio) {
    GSettingsSchemaSource* source = gio.source_get_default();
    if (source == nullptr) return;
    schema_ = gio.source_lookup(source, id, TRUE);
    if (schema_ != nullptr) settings_ = gio.settings_new_full(schema_, nullptr, nullptr);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() {
    if (settings_ != nullptr) gio_.object_unref(settings_);
    if (schema_ != nullptr) gio_.schema_unref(schema_);
  }

  explicit operator bool() const { return settings_ != nullptr; }

  std::optional<std::string> text(const char* key) const {
    if (!gio_.schema_has_key(schema_, key)) return std::nullopt;
    gchar* value = gio_.get_string(settings_, key);
    std::string copy = value;
    gio_.free_text(value);
    return copy;
  }

  std::optional<int> number(const char* key) const {
    if (!gio_.schema_has_key(schema_, key)) return std::nullopt;
    return gio_.get_int(settings_, key);
  }

 private:
  const Gio& gio_;
  GSettingsSchema* schema_ = nullptr;
  GSettings* settings_ = nullptr;
};

SystemProxy read_scheme(const Gio& gio, const char* id, bool enabled) {
  SystemProxy proxy;
  Settings settings(gio, id);
  if (!settings) return proxy;
  proxy.enabled = enabled ? 1 : 0;
  if (auto host = settings.text("host")) proxy.host = std::move(*host);
  if (auto port = settings.number("port"); port && *port > 0 && *port <= 65535)
    proxy.port = static_cast<std::uint16_t>(*port);
  return proxy;
}

// The settings as the desktop gives them, read in this process: only ever the lookup's child.
SystemProxies read_here() {
  SystemProxies proxies;
  static const std::optional<Gio> gio = load_gio();
  if (!gio) return proxies;
  bool manual = false;
  {
    Settings top(*gio, "org.gnome.system.proxy");
    if (!top) return proxies;
    if (auto mode = top.text("mode")) manual = *mode == "manual";
  }
  proxies.http = read_scheme(*gio, "org.gnome.system.proxy.http", manual);
  proxies.https = read_scheme(*gio, "org.gnome.system.proxy.https", manual);
  return proxies;
}

// A line on standard error: the run goes on without the desktop's settings, and says why.
void warn(const std::string& why) {
  const std::string line = "quillmoor: desktop proxy settings not read: " + why + "; going on without them\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The threads of this process; 0 when /proc cannot tell.
std::size_t thread_count() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

int reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The child's side: the settings as GIO gives them, written to `answer` (a pipe's end), then gone.
[[noreturn]] void answer_in_child(int answer, pid_t parent) {
  // Dies with the run, whatever ends it. The signal is tied to the thread that forked, the run's
  // only one; and the run may have ended before it was asked for.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  // The run's handlers (removing its temporary cache file) are not this process's to run.
  default_signal_actions();
  // GLib's warnings are not the run's to print: the standard streams are /dev/null. The answer goes
  // to descriptor 3, and no other descriptor of the run stays open here, in GLib's hands or in
  // anything it might start.
  const int kept = ::fcntl(answer, F_DUPFD_CLOEXEC, 10);
  const int null = ::open("/dev/null", O_RDWR);
  if (kept < 0 || null < 0) ::_exit(1);
  for (int standard = 0; standard <= 2; ++standard) ::dup2(null, standard);
  if (::dup3(kept, 3, O_CLOEXEC) < 0) ::_exit(1);
  if (::close_range(4, ~0U, 0) != 0)
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  // Nothing written outside the save directory, nothing waited on: dconf keeps a runtime file in
  // $XDG_RUNTIME_DIR, or in ~/.cache without it, and could bring up a session bus. Under a device
  // neither can be made. A runtime dconf profile is still read, by its name.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0' && std::getenv("DCONF_PROFILE") == nullptr) {
    const std::string profile = std::string(runtime) + "/dconf.profile";
    if (::access(profile.c_str(), F_OK) == 0) ::setenv("DCONF_PROFILE", profile.c_str(), 1);
  }
  ::setenv("XDG_RUNTIME_DIR", "/dev/null/quillmoor", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/quillmoor", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  // An answer that does not arrive whole is no answer to the run: there is nothing more to do here.
  (void)write_all(3, encode_proxy_answer(read_here()));
  ::_exit(0);  // no exit handlers or stdio flushes of the parent's state
}

// The child's answer, or none when it sent none within `limit` (or more than an answer can be).
struct Answer {
  std::string bytes;
  bool in_time = true;
  bool whole = false;  // the child closed its end: it is done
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

// Read in a child process: GIO, GLib and the settings backend they load take about 4 MiB and
// start threads and a bus connection of their own, all for a few strings read once. In a child
// they are gone again before the first byte of a download, and a GLib failure cannot take the run
// with it: a child that gives no answer means no desktop settings, as when GIO is missing.
SystemProxies read_system_proxies(std::chrono::milliseconds limit) {
  if (!desktop_settings_may_exist(env::process_environment())) return {};
  // A fork copies only the thread that makes it: a lock another thread held (in malloc, say)
  // would stay locked in the child for ever. The run asks before it starts any thread.
  if (const std::size_t threads = thread_count(); threads > 1) {
    warn("the process runs " + std::to_string(threads) + " threads where the lookup needs one");
    return {};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return {};
  }
  if (child == 0) answer_in_child(ends[1], parent);
  ::close(ends[1]);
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
