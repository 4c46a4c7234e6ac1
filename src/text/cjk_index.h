#pragma once
// The standard's multi-byte indexes (pointer -> code point). Internal to quillmoor_text.
#include <cstddef>
#include <cstdint>

namespace quillmoor::text {

enum class CjkIndex { gb18030, big5, jis0208, jis0212, euc_kr };

// The code point for `pointer` in `index`, or 0 when the index has none (or the pointer is out
// of range). The first call for an index builds it, which is safe from any thread.
char32_t index_code_point(CjkIndex index, size_t pointer);

// "index gb18030 ranges code point": the code point of a four-byte gb18030 pointer, or 0.
char32_t gb18030_ranges_code_point(uint32_t pointer);

}  // namespace quillmoor::text
