#pragma once
// The desktop's proxy settings (GNOME's org.gnome.system.proxy through GSettings).
#include "http/proxy.h"

namespace quillmoor::http {

// The http and https settings; nothing enabled when the schema is not installed.
SystemProxies read_system_proxies();

}  // namespace quillmoor::http
