#pragma once
// The JSON string form shared by the cache writer and the readers' fault descriptions.
#include <string>
#include <string_view>

namespace quillmoor::download {

// Appends `text` escaped as JSON requires and no more (lower-case \u00xx), without the quotes:
// byte by byte, so a text may be escaped in slices cut anywhere.
void append_json_escaped(std::string& out, std::string_view text);

// Appends `text` in double quotes, escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillmoor::download
