#pragma once
// The JSON string form shared by the cache writer and the readers' fault descriptions.
#include <string>
#include <string_view>

namespace quillmoor::download {

// Appends `text` in double quotes, escaping only what JSON requires (lower-case \u00xx).
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillmoor::download
