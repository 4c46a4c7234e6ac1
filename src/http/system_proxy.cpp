#include "http/system_proxy.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::http {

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

// The settings as the desktop gives them, read in this process.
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

// Over the pipe each scheme is "enabled port length\n" and then the host's bytes; port 0 is none.
void put(std::string& out, const SystemProxy& proxy) {
  out += std::to_string(proxy.enabled) + ' ' + std::to_string(proxy.port.value_or(0)) + ' ' +
         std::to_string(proxy.host.size()) + '\n' + proxy.host;
}

bool take_number(std::string_view& in, char end, unsigned long& number) {
  auto stop = in.find(end);
  if (stop == std::string_view::npos || stop == 0 || stop > 9) return false;
  number = 0;
  for (char c : in.substr(0, stop)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  in.remove_prefix(stop + 1);
  return true;
}

bool take(std::string_view& in, SystemProxy& proxy) {
  unsigned long enabled = 0, port = 0, length = 0;
  if (!take_number(in, ' ', enabled) || !take_number(in, ' ', port) || !take_number(in, '\n', length) ||
      enabled > 1 || port > 65535 || length > in.size())
    return false;
  proxy.enabled = static_cast<int>(enabled);
  if (port != 0) proxy.port = static_cast<std::uint16_t>(port);
  proxy.host.assign(in.substr(0, length));
  in.remove_prefix(length);
  return true;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Read in a child process: GIO, GLib and the settings backend they load take about 4 MiB and
// start threads and a bus connection of their own, all for a few strings read once. In a child
// they are gone again before the first byte of a download, and a GLib failure cannot take the run
// with it: a child that gives no answer means no desktop settings, as when GIO is missing.
SystemProxies read_system_proxies() {
  SystemProxies proxies;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return read_here();
  pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return read_here();
  }
  if (child == 0) {
    // The parent's handlers (removing its temporary cache file) are not this process's to run.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(ends[0]);
    SystemProxies found = read_here();
    std::string out;
    put(out, found.http);
    put(out, found.https);
    write_all(ends[1], out);
    ::_exit(0);  // no exit handlers or stdio flushes of the parent's state
  }
  ::close(ends[1]);
  std::string in;
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(ends[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Two host names: anything longer is not an answer.
    if (in.size() + static_cast<std::size_t>(n) > 4096) break;
    in.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return proxies;
  std::string_view rest = in;
  SystemProxies answer;
  if (!take(rest, answer.http) || !take(rest, answer.https) || !rest.empty()) return proxies;
  return answer;
}

}  // namespace quillmoor::http
