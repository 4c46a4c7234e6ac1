#pragma once
// Host parsing: domains (through IDNA), IPv4 and IPv6 addresses, opaque hosts.
#include <string>
#include <string_view>

namespace quillmoor::url {

// A parsed host in its serialised form ("[::1]" for IPv6), or why the input is not one.
struct HostResult {
  std::string host;
  std::string_view error;  // empty on success
};

// The host parser; is_opaque is true for non-special URLs.
HostResult parse_host(std::string_view input, bool is_opaque);

}  // namespace quillmoor::url
