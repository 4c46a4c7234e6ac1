#pragma once
// Where an address leads, as connections name it: its host without the brackets of an IPv6
// address, whether that host is an address or a name, and the origin that keys what is kept per
// server (connections, visited listings).
#include <string>
#include <string_view>

#include "url/url.h"

namespace quillmoor::url {

// A serialised host as the resolver and TLS take it: "::1" for "[::1]", any other host unchanged.
std::string_view unbracketed(std::string_view host);

// Whether a serialised host ("10.0.0.1", "[::1]", "example.com") is an IPv4 or IPv6 address.
bool is_ip_literal(std::string_view host);

// "scheme://host:port": the port written or the scheme's default, 0 for a scheme without one.
std::string origin_key(const Url& url);

}  // namespace quillmoor::url
