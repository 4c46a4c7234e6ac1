#pragma once
// The desktop's proxy settings (GNOME's org.gnome.system.proxy through GSettings), read by a helper
// program of their own.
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

// The helper program that reads the settings: lib/quillmoor/desktop-proxy above the running
// program's directory, where it is installed (/usr/bin/quillmoor, /usr/lib/quillmoor/desktop-proxy),
// else below it, as in the build tree.
std::string desktop_proxy_helper();

// The http and https settings; nothing enabled where no desktop settings can exist (then no
// program is started), when the schema is not installed, or when no answer comes within `limit`
// (then one line on standard error says so, as it does when `helper` cannot be started). They are
// read by `helper`, started with an environment of the few variables that say where settings are
// kept, no descriptor of this process but the answer's pipe, and no way to outlive it: start it
// before this process is confined, which forbids starting programs. Writes no file and nothing on
// the standard streams but that line.
SystemProxies read_system_proxies(std::chrono::milliseconds limit = std::chrono::seconds(2),
                                  const std::string& helper = desktop_proxy_helper());

}  // namespace quillmoor::os
