// The desktop proxy settings, written through GSettings' memory backend.
#include "http/system_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmoor::http {
namespace {

bool schema_installed(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (schema != nullptr) g_settings_schema_unref(schema);
  return schema != nullptr;
}

void set(const char* id, const char* key, const char* text, int number = -1) {
  GSettings* s = g_settings_new(id);
  if (text) g_settings_set_string(s, key, text);
  else g_settings_set_int(s, key, number);
  g_object_unref(s);
}

TEST(SystemProxy, ManualModeGivesHostAndPortPerScheme) {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (!schema_installed("org.gnome.system.proxy")) GTEST_SKIP() << "desktop proxy schema not installed";

  auto none = read_system_proxies();
  EXPECT_EQ(none.http.enabled, 0);
  EXPECT_EQ(system_proxy_list(none), "");

  set("org.gnome.system.proxy", "mode", "manual");
  set("org.gnome.system.proxy.http", "host", "sys.example");
  set("org.gnome.system.proxy.http", "port", nullptr, 3128);
  set("org.gnome.system.proxy.https", "host", "secure.example");
  set("org.gnome.system.proxy.https", "port", nullptr, 0);
  auto manual = read_system_proxies();
  EXPECT_EQ(manual.http.enabled, 1);
  EXPECT_EQ(manual.http.host, "sys.example");
  EXPECT_EQ(manual.http.port, 3128);
  EXPECT_EQ(manual.https.port, std::nullopt);
  EXPECT_EQ(system_proxy_list(manual), "http=sys.example:3128;https=secure.example");

  set("org.gnome.system.proxy", "mode", "auto");
  EXPECT_EQ(system_proxy_list(read_system_proxies()), "");
}

}  // namespace
}  // namespace quillmoor::http
