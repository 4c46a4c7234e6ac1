// Any label, any bytes: decoding never fails and always yields well-formed UTF-8, as repair does.
// Input: one byte n, then a label of n % 32 bytes, then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/fuzz_check.h"
#include "text/encoding.h"
#include "text/utf8.h"

using namespace quillmoor::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t label_size = std::min<std::size_t>(data[0] % 32, input.size());
  std::string_view label = input.substr(0, label_size);
  std::string_view body = input.substr(label_size);

  const auto by_label = encoding_for_label(label);
  Encoding by_type = encoding_for_content_type(label);
  for (Encoding e : {by_label ? *by_label : encoding_for_content_type(std::nullopt), by_type}) {
    FUZZ_CHECK(encoding_for_label(e.name()) == e);  // a canonical name names itself
    FUZZ_CHECK(is_utf8(decode(body, e)));
  }
  // Repair leaves well-formed text as it is and makes anything else well-formed.
  const std::string fixed = repaired(body);
  FUZZ_CHECK(is_utf8(fixed));
  FUZZ_CHECK(is_utf8(body) == (fixed == body));
  return 0;
}
