#include "http/system_proxy.h"

#include <gio/gio.h>

#include <cstring>

namespace quillmoor::http {

namespace {

// GSettings for a schema id, or null when the schema is not installed (g_settings_new would abort).
GSettings* settings_for(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

bool has_key(GSettings* settings, const char* key) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  bool has = schema != nullptr && g_settings_schema_has_key(schema, key);
  if (schema != nullptr) g_settings_schema_unref(schema);
  return has;
}

SystemProxy read_scheme(const char* id, bool enabled) {
  SystemProxy proxy;
  GSettings* settings = settings_for(id);
  if (settings == nullptr) return proxy;
  proxy.enabled = enabled ? 1 : 0;
  if (has_key(settings, "host")) {
    gchar* host = g_settings_get_string(settings, "host");
    proxy.host = host;
    g_free(host);
  }
  if (has_key(settings, "port")) {
    int port = g_settings_get_int(settings, "port");
    if (port > 0 && port <= 65535) proxy.port = static_cast<std::uint16_t>(port);
  }
  g_object_unref(settings);
  return proxy;
}

}  // namespace

SystemProxies read_system_proxies() {
  SystemProxies proxies;
  GSettings* top = settings_for("org.gnome.system.proxy");
  if (top == nullptr) return proxies;
  bool manual = false;
  if (has_key(top, "mode")) {
    gchar* mode = g_settings_get_string(top, "mode");
    manual = std::strcmp(mode, "manual") == 0;
    g_free(mode);
  }
  g_object_unref(top);
  proxies.http = read_scheme("org.gnome.system.proxy.http", manual);
  proxies.https = read_scheme("org.gnome.system.proxy.https", manual);
  return proxies;
}

}  // namespace quillmoor::http
