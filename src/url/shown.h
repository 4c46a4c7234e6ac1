#pragma once
// Addresses as they may be shown to a user: never with the user name and password they carry.
#include <string>
#include <string_view>

#include "url/url.h"

namespace quillmoor::url {

// The serialisation without user name and password.
std::string shown(const Url& url);

// The same for a text that may not be a URL at all: whatever stands before an "@" where a user name
// and password would be written (before the first "/", "\", "?" or "#" of the part after "//", or of
// the whole text when its first slash does not begin "//") is left out, "@" included.
std::string shown_text(std::string_view text);

}  // namespace quillmoor::url
