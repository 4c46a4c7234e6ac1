#pragma once
// Percent-encoding and -decoding with the URL Standard's encode sets.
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

}  // namespace quillmoor::url
