#pragma once
// The desktop's proxy settings (GNOME's org.gnome.system.proxy through GSettings).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmoor::os {

// The operating system's setting for one scheme.
struct SystemProxy {
  int enabled = 0;
  std::string host;
  std::optional<std::uint16_t> port;
};

struct SystemProxies {
  SystemProxy http;
  SystemProxy https;
};

// The http and https settings; nothing enabled where no desktop settings can exist (then no
// process is started), when the schema is not installed, or when no answer comes within `limit`
// (then one line on standard error says so). They are read by GIO in a child forked from this
// process, so call it only while this process has a single thread: with more, the lookup is not
// made (a line says so). Writes no file and nothing on the standard streams.
SystemProxies read_system_proxies(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quillmoor::os
