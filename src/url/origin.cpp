/*
 * Strips IPv6 brackets, tests what is left for an IP address, and joins a Url's parts into a key.
 */
#include "url/origin.h"

#include <arpa/inet.h>

namespace quillmoor::url {

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton() reads a null-terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string address(unbracketed(host));
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, address.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

std::string origin_key(const Url& url) {
  std::string key(url.scheme());
  key.append("://").append(url.host()).append(":");
  return key.append(std::to_string(url.port_or_default().value_or(0)));
}

}  // namespace quillmoor::url
