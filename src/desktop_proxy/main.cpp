// The desktop's proxy settings, as GNOME keeps them (org.gnome.system.proxy), read through GIO and
// written to descriptor 3 as the run's lookup reads them (os/proxy_answer.h). A program of its own,
// started by the run before the run is confined: GIO, GLib and the settings backend they load
// (about 4 MiB, threads and a bus connection of their own, for a few strings read once) never
// enter the run's process, and a GLib failure cannot take the run with it.
#include <dlfcn.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "os/descriptor.h"
#include "os/proxy_answer.h"

using namespace quillmoor;

namespace {

// GIO is opened here, and not linked: without it there are no desktop settings to read, and the
// package need not depend on it. The headers give the calls' types only.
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

// The calls, or none when the library is missing. Never unloaded (GLib cannot be).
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

os::SystemProxy read_scheme(const Gio& gio, const char* id, bool enabled) {
  os::SystemProxy proxy;
  Settings settings(gio, id);
  if (!settings) return proxy;
  proxy.enabled = enabled ? 1 : 0;
  if (auto host = settings.text("host")) proxy.host = std::move(*host);
  if (auto port = settings.number("port"); port && *port > 0 && *port <= 65535)
    proxy.port = static_cast<std::uint16_t>(*port);
  return proxy;
}

os::SystemProxies read_settings() {
  os::SystemProxies proxies;
  const std::optional<Gio> gio = load_gio();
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

}  // namespace

// usage: desktop-proxy RUN-PID, with the answer's pipe as descriptor 3 (the run starts it so).
int main(int argc, char** argv) {
  // Dies with the run, whatever ends it; the run may have ended before this was asked for.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || std::to_string(::getppid()) != argv[1]) return 2;
  // An answer that does not arrive whole is no answer to the run: there is nothing more to do.
  const bool answered = bool(os::write_all(3, os::encode_proxy_answer(read_settings())));
  // GLib keeps what it loaded until the end; nothing of it is worth the exit handlers' time.
  ::_exit(answered ? 0 : 1);
}
