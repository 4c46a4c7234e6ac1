#pragma once
// Decoders of the individual encodings, each appending UTF-8 to `out`. Internal to quillmoor_text.
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace quillmoor::text {

// Appends U+FFFD, the replacement for every malformed sequence.
inline void append_replacement(std::string& out) { out += replacement_character; }

// UTF-16 code units of either byte order; unpaired surrogates and an odd last byte become U+FFFD.
void decode_utf16(std::string_view bytes, bool big_endian, std::string& out);

// The multi-byte decoders of the standard's legacy encodings (GBK decodes as gb18030).
void decode_gb18030(std::string_view bytes, std::string& out);
void decode_big5(std::string_view bytes, std::string& out);
void decode_euc_jp(std::string_view bytes, std::string& out);
void decode_iso_2022_jp(std::string_view bytes, std::string& out);
void decode_shift_jis(std::string_view bytes, std::string& out);
void decode_euc_kr(std::string_view bytes, std::string& out);

}  // namespace quillmoor::text
