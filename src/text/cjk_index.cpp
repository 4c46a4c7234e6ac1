#include "text/cjk_index.h"

#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "text/icu_calls.h"

namespace quillmoor::text {
namespace {

struct IndexCorrection {
  uint32_t pointer;
  char32_t code_point;
};

#include "text/index_corrections.inc"

// Byte sequence of a pointer in the encoding whose converter answers for the index; empty when
// the pointer is not the converter's to answer.
using PointerBytes = std::string (*)(size_t);

std::string gb18030_bytes(size_t p) {
  const size_t t = p % 190;
  return {static_cast<char>(p / 190 + 0x81), static_cast<char>(t + (t < 0x3F ? 0x40 : 0x41))};
}

std::string big5_bytes(size_t p) {
  const size_t t = p % 157;
  return {static_cast<char>(p / 157 + 0x81), static_cast<char>(t + (t < 0x3F ? 0x40 : 0x62))};
}

std::string shift_jis_bytes(size_t p) {
  if (p >= 8836 && p <= 10715) return {};  // private use, decoded arithmetically
  const size_t lead = p / 188;
  const size_t t = p % 188;
  return {static_cast<char>(lead + (lead < 0x1F ? 0x81 : 0xC1)),
          static_cast<char>(t + (t < 0x3F ? 0x40 : 0x41))};
}

std::string jis0212_bytes(size_t p) {
  if (p >= 94 * 94) return {};
  return {'\x8F', static_cast<char>(p / 94 + 0xA1), static_cast<char>(p % 94 + 0xA1)};
}

std::string euc_kr_bytes(size_t p) {
  return {static_cast<char>(p / 190 + 0x81), static_cast<char>(p % 190 + 0x41)};
}

struct Source {
  const char* purpose;    // what ICU is needed for, in its stop
  const char* converter;  // the ICU converter closest to the standard for this index
  size_t size;            // number of pointers
  PointerBytes bytes;
  std::span<const IndexCorrection> corrections;
};

// Keep in step with MULTI_BYTE in gen_tables.py, which computes the corrections.
const Source kSources[] = {
    {"to decode GBK and gb18030 text", "gb18030", 23940, gb18030_bytes, kGb18030Corrections},
    {"to decode Big5 text", "ibm-1375_P100-2008", 19782, big5_bytes, kBig5Corrections},
    {"to decode Shift_JIS, EUC-JP and ISO-2022-JP text", "ibm-943_P15A-2003", 11280, shift_jis_bytes,
     kJis0208Corrections},
    {"to decode EUC-JP text", "euc-jp-2007", 8836, jis0212_bytes, kJis0212Corrections},
    {"to decode EUC-KR text", "windows-949-2000", 23940, euc_kr_bytes, kEucKrCorrections},
};

// Asks ICU for every pointer at once: each byte sequence on a line of its own, a line's answer
// counting only when it is exactly one code point other than U+FFFD or ICU's U+001A substitute.
// Line feed is a single-byte character everywhere here, so ICU never folds it into a sequence.
void fill_from_icu(const Source& source, std::vector<char32_t>& index) {
  std::string input;
  std::vector<size_t> pointers;
  for (size_t p = 0; p < source.size; ++p) {
    const std::string bytes = source.bytes(p);
    if (bytes.empty()) continue;
    input += bytes;
    input += '\n';
    pointers.push_back(p);
  }
  // Without ICU only the corrections would be known and every other character would read as
  // U+FFFD: names that are wrong and all alike. Such an index is never built.
  const IcuCalls& icu = required_icu(source.purpose);
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = icu.open_converter(source.converter, &error);
  if (U_FAILURE(error)) icu_failed(std::string("has no converter ") + source.converter, source.purpose);
  std::u16string text(input.size() * 2 + 16, u'\0');
  const int32_t length = icu.to_uchars(converter, text.data(), static_cast<int32_t>(text.size()),
                                      input.data(), static_cast<int32_t>(input.size()), &error);
  icu.close_converter(converter);
  if (U_FAILURE(error)) icu_failed(std::string("cannot convert with ") + source.converter, source.purpose);

  std::vector<char32_t> answers;
  answers.reserve(pointers.size());
  char32_t line_code_point = 0;
  int line_count = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(text.data(), i, length, c);
    if (c == '\n') {
      answers.push_back(line_count == 1 && line_code_point != 0xFFFD && line_code_point != 0x1A
                            ? line_code_point
                            : 0);
      line_count = 0;
    } else {
      line_code_point = static_cast<char32_t>(c);
      ++line_count;
    }
  }
  if (answers.size() != pointers.size())  // lines out of step: none of them can be trusted
    icu_failed(std::string("answered out of step with ") + source.converter, source.purpose);
  for (size_t k = 0; k < pointers.size(); ++k) index[pointers[k]] = answers[k];
}

std::vector<char32_t> build(const Source& source) {
  std::vector<char32_t> index(source.size, 0);
  fill_from_icu(source, index);
  for (const auto& fix : source.corrections) index[fix.pointer] = fix.code_point;
  return index;
}

const std::vector<char32_t>& index_for(CjkIndex which) {
  // One static per index, so that decoding GBK never pays for building big5.
  switch (which) {
    case CjkIndex::gb18030: {
      static const auto index = build(kSources[0]);
      return index;
    }
    case CjkIndex::big5: {
      static const auto index = build(kSources[1]);
      return index;
    }
    case CjkIndex::jis0208: {
      static const auto index = build(kSources[2]);
      return index;
    }
    case CjkIndex::jis0212: {
      static const auto index = build(kSources[3]);
      return index;
    }
    case CjkIndex::euc_kr:
      break;
  }
  static const auto index = build(kSources[4]);
  return index;
}

}  // namespace

std::span<const char32_t> cjk_index(CjkIndex which) { return index_for(which); }

char32_t gb18030_ranges_code_point(uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  // The last range starting at or before the pointer; the first range starts at pointer 0.
  const auto next = std::upper_bound(kGb18030Ranges.begin(), kGb18030Ranges.end(), pointer,
                                     [](uint32_t p, const IndexCorrection& r) { return p < r.pointer; });
  const auto& range = *(next - 1);
  return range.code_point + (pointer - range.pointer);
}

}  // namespace quillmoor::text
