#pragma once
// Message digests of a text, in lower-case hexadecimal.
#include <string>
#include <string_view>

namespace quillmoor::download {

// The MD5 digest (32 digits): the cache file's name.
std::string md5_hex(std::string_view text);

// The SHA-256 digest (64 digits): what a record keeps of a validator too long to keep whole.
std::string sha256_hex(std::string_view text);

}  // namespace quillmoor::download
