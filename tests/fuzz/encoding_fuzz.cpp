// Any label, any bytes: decoding never fails and always yields well-formed UTF-8.
// Input: one byte n, then a label of n % 32 bytes, then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/encoding.h"
#include "check.h"

using namespace quillmoor::text;

namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return false;
      cp = cp << 6 | (c & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t label_size = std::min<std::size_t>(data[0] % 32, input.size());
  std::string_view label = input.substr(0, label_size);
  std::string_view body = input.substr(label_size);

  std::optional<Encoding> by_label = encoding_for_label(label);
  Encoding by_type = encoding_for_content_type(label);
  for (Encoding e : {by_label.value_or(Encoding{"UTF-8"}), by_type}) {
    FUZZ_CHECK(encoding_for_label(e.name) == e);  // a canonical name names itself
    FUZZ_CHECK(is_utf8(decode(body, e)));
  }
  return 0;
}
