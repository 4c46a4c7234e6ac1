/*
 * Turns the two proxy settings into length-prefixed text and back. Decoding consumes the text from
 * the front, http before https as encoding wrote them, and succeeds only when nothing is left
 * over.
 */
#include "os/proxy_answer.h"

namespace quillmoor::os {
namespace {

// Enabled 1, port 8080 and host "proxy" give "1 8080 5", a newline, then "proxy"; the length
// spares the host any escaping.
void put(std::string& out, const SystemProxy& proxy) {
  out += std::to_string(proxy.enabled) + ' ' + std::to_string(proxy.port.value_or(0)) + ' ' +
         std::to_string(proxy.host.size()) + '\n' + proxy.host;
}

// One to nine decimal digits up to `end`, which is consumed too.
bool take_number(std::string_view& in, char end, unsigned long& number) {
  auto stop = in.find(end);
  // Nine digits stay below 10^9, so the sum below cannot overflow even a 32-bit unsigned long.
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

}  // namespace

std::string encode_proxy_answer(const SystemProxies& proxies) {
  std::string out;
  put(out, proxies.http);
  put(out, proxies.https);
  return out;
}

std::optional<SystemProxies> decode_proxy_answer(std::string_view answer) {
  SystemProxies proxies;
  if (!take(answer, proxies.http) || !take(answer, proxies.https) || !answer.empty()) return std::nullopt;
  return proxies;
}

}  // namespace quillmoor::os
