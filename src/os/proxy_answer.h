#pragma once
// The desktop proxy settings as the lookup's child hands them to the run over a pipe: for http
// and then https, "ENABLED PORT LENGTH\n" in decimal (port 0 for none), then the host's LENGTH
// bytes; nothing after the second.
#include <optional>
#include <string>
#include <string_view>

#include "os/system_proxy.h"

namespace quillmoor::os {

// The answer for `proxies`.
std::string encode_proxy_answer(const SystemProxies& proxies);

// The settings an answer gives; none when it is not exactly such an answer (cut short, padded,
// numbers out of range or not plain decimal).
std::optional<SystemProxies> decode_proxy_answer(std::string_view answer);

}  // namespace quillmoor::os
