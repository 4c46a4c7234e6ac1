#pragma once
// Host parsing: domains (through IDNA), IPv4 and IPv6 addresses, opaque hosts.
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

#include "url/url.h"

namespace quillmoor::url {

// A parsed host in its serialised form ("[::1]" for IPv6), or why the input is not one.
using HostResult = boost::system::result<std::string, Error>;

// The host parser; is_opaque is true for non-special URLs.
HostResult parse_host(std::string_view input, bool is_opaque);

}  // namespace quillmoor::url
