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

// A double-byte encoding of the standard as data: the bytes that stand alone, the lead and trail
// bytes of a pair, how a pair gives its pointer into the index, and the forms only one encoding
// has (cjk_decode.cpp).
struct DoubleByteTable;
extern const DoubleByteTable gb18030_table;  // GBK decodes as gb18030
extern const DoubleByteTable big5_table;
extern const DoubleByteTable euc_jp_table;
extern const DoubleByteTable shift_jis_table;
extern const DoubleByteTable euc_kr_table;

// The decoder of every double-byte encoding, driven by its table.
void decode_double_byte(std::string_view bytes, const DoubleByteTable& table, std::string& out);

// ISO-2022-JP, whose escape sequences switch between states rather than forming pairs.
void decode_iso_2022_jp(std::string_view bytes, std::string& out);

}  // namespace quillmoor::text
