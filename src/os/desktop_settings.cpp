#include "os/desktop_settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include "os/descriptor.h"

namespace quillmoor::os {
namespace {

// Any kind of file counts: a FIFO or a hung mount in its place is the lookup's to bound.
bool exists(const std::string& path) {
  struct stat status;
  return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

std::vector<std::string> split(std::string_view list, char separator) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto end = list.find(separator);
    if (end != 0) parts.emplace_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return parts;
}

// The places GLib takes them from: the variable when set and not empty, else the default.
class Places {
 public:
  explicit Places(const env::Environment& environment) : environment_(environment) {}

  std::string variable(std::string_view name) const { return environment_(name).value_or(""); }

  std::string home() const {
    if (auto home = variable("HOME"); !home.empty()) return home;
    const passwd* user = ::getpwuid(::getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
  }

  std::string user_dir(std::string_view name, std::string_view below_home) const {
    if (auto dir = variable(name); !dir.empty()) return dir;
    return home() + "/" + std::string(below_home);
  }

  std::vector<std::string> data_dirs() const {
    auto dirs = split(variable("XDG_DATA_DIRS"), ':');
    return dirs.empty() ? std::vector<std::string>{"/usr/local/share", "/usr/share"} : dirs;
  }

 private:
  const env::Environment& environment_;
};

// A directory holds the schema when the schema's source file, which the schema packages install,
// stands beside the compiled schemas GIO reads.
bool schema_installed(const Places& places) {
  std::vector<std::string> dirs = split(places.variable("GSETTINGS_SCHEMA_DIR"), ':');
  dirs.push_back(places.user_dir("XDG_DATA_HOME", ".local/share") + "/glib-2.0/schemas");
  for (const auto& data : places.data_dirs()) dirs.push_back(data + "/glib-2.0/schemas");
  for (const auto& dir : dirs)
    if (exists(dir + "/gschemas.compiled") && exists(dir + "/org.gnome.system.proxy.gschema.xml")) return true;
  return false;
}

// A small regular file's text; none for anything else (a FIFO is never waited on here).
std::optional<std::string> small_file(const std::string& path) {
  const auto opened = open_regular_file(path, O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct stat status;
  std::optional<std::string> text;
  if (::fstat(fd, &status) == 0 && status.st_size <= (64 << 10)) {
    text.emplace(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t got = ::read(fd, text->data(), text->size());
    text->resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return text;
}

// The dconf profile's text: the one DCONF_PROFILE names, else the runtime one, else "user";
// without any, dconf reads the user's database alone. None when a named profile is not there:
// dconf then reads no database at all.
std::optional<std::string> dconf_profile(const Places& places, const std::string& sysconf) {
  auto search = [&](const std::string& name) -> std::optional<std::string> {
    if (name.starts_with('/')) return small_file(name);
    if (auto text = small_file(sysconf + "/dconf/profile/" + name)) return text;
    for (const auto& data : places.data_dirs())
      if (auto text = small_file(data + "/dconf/profile/" + name)) return text;
    return std::nullopt;
  };
  if (auto named = places.variable("DCONF_PROFILE"); !named.empty()) return search(named);
  if (auto runtime = places.variable("XDG_RUNTIME_DIR"); !runtime.empty())
    if (auto text = small_file(runtime + "/dconf.profile")) return text;
  if (auto text = search("user")) return text;
  return std::string("user-db:user");
}

// Whether a database the profile lists exists.
bool dconf_database_exists(const Places& places, const std::string& sysconf) {
  const auto profile = dconf_profile(places, sysconf);
  if (!profile) return false;
  const std::string user_config = places.user_dir("XDG_CONFIG_HOME", ".config");
  for (std::string_view line : split(*profile, '\n')) {
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view kind = line.substr(0, colon);
    const std::string name(line.substr(colon + 1));
    if (kind == "user-db" && exists(user_config + "/dconf/" + name)) return true;
    if (kind == "system-db" && exists(sysconf + "/dconf/db/" + name)) return true;
    if (kind == "file-db" && exists(name)) return true;
    if (kind == "service-db") return true;  // kept by dconf's service: nothing here tells
  }
  return false;
}

}  // namespace

bool desktop_settings_may_exist(const env::Environment& environment, const std::string& sysconf) {
  const Places places(environment);
  if (!schema_installed(places)) return false;
  const std::string backend = places.variable("GSETTINGS_BACKEND");
  if (backend == "memory") return false;
  if (backend == "keyfile")
    return exists(places.user_dir("XDG_CONFIG_HOME", ".config") + "/glib-2.0/settings/keyfile");
  if (backend.empty() || backend == "dconf") return dconf_database_exists(places, sysconf);
  return true;  // a backend of its own: nothing here tells where it keeps values
}

}  // namespace quillmoor::os
