#pragma once
// The standard's multi-byte indexes (pointer -> code point). Internal to quillmoor_text.
#include <cstdint>
#include <span>

namespace quillmoor::text {

enum class CjkIndex { gb18030, big5, jis0208, jis0212, euc_kr };

// The whole index: code point by pointer, 0 where the index has none. The first call for an
// index builds it, which is safe from any thread; the span stays valid for the process.
std::span<const char32_t> cjk_index(CjkIndex index);

// "index gb18030 ranges code point": the code point of a four-byte gb18030 pointer, or 0.
char32_t gb18030_ranges_code_point(uint32_t pointer);

}  // namespace quillmoor::text
