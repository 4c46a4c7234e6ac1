#pragma once
// Percent-encoding and the UTF-8 clean-up the URL parser needs.
#include <string>
#include <string_view>

namespace quillmoor::url {

// The URL Standard's percent-encode sets.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

// Whether byte c must be percent-encoded in `set` (every byte >= 0x80 must).
bool needs_encoding(unsigned char c, EncodeSet set);

// Appends c to out, as "%XX" when `set` asks for it.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

// Appends each byte of in to out, percent-encoding those `set` asks for.
void append_encoded(std::string& out, std::string_view in, EncodeSet set);

// Percent-decodes in; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in);

// Whether in is well-formed UTF-8.
bool is_valid_utf8(std::string_view in);

// in with each ill-formed UTF-8 sequence replaced by U+FFFD (maximal subparts, as browsers do).
std::string replace_invalid_utf8(std::string_view in);

}  // namespace quillmoor::url
