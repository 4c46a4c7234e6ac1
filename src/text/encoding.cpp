#include "text/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/ascii.h"
#include "text/decoders.h"
#include "text/media_type.h"

namespace quillmoor::text {
namespace {

struct Label {
  std::string_view label;
  std::string_view name;
};

constexpr Label kLabels[] = {
#include "text/labels.inc"
};

struct SingleByteTable {
  std::string_view name;
  std::array<char16_t, 128> code_points;  // bytes 0x80-0xFF; 0 where the byte has none
};

constexpr SingleByteTable kSingleByte[] = {
#include "text/single_byte_tables.inc"
};

constexpr Encoding kUtf8{"UTF-8"};

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
std::string_view trim(std::string_view s, bool (*is_space)(char)) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

void decode_single_byte(std::string_view bytes, const SingleByteTable& table, std::string& out) {
  out.reserve(out.size() + bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else if (const char16_t code_point = table.code_points[b - 0x80]; code_point != 0) {
      append_utf8(out, code_point);
    } else {
      append_replacement(out);
    }
  }
}

void decode_x_user_defined(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
  }
}

}  // namespace

boost::system::result<Encoding, Error> encoding_for_label(std::string_view label) {
  label = trim(label, is_ascii_whitespace);
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  const auto* end = std::end(kLabels);
  const auto* it = std::lower_bound(std::begin(kLabels), end, lower,
                                    [](const Label& l, const std::string& key) { return l.label < key; });
  if (it == end || it->label != lower) return Error{"unknown encoding label"};
  return Encoding{it->name};
}

Encoding encoding_for_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return kUtf8;
  const auto type = parse_media_type(*content_type);
  if (!type || !type->charset) return kUtf8;
  const auto found = encoding_for_label(*type->charset);
  return found ? *found : kUtf8;
}

std::string decode(std::string_view bytes, Encoding encoding) {
  std::string out;
  // Enough for any decoder: no byte becomes more than three bytes of UTF-8 (a lone byte that is no
  // character becomes U+FFFD). Pages not written to take no memory, and the text never moves as
  // it grows, which would hold it twice.
  out.reserve(3 * bytes.size());
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    append_repaired(out, bytes.substr(3));
    return out;
  }
  if (bytes.starts_with("\xFE\xFF")) {
    decode_utf16(bytes.substr(2), true, out);
    return out;
  }
  if (bytes.starts_with("\xFF\xFE")) {
    decode_utf16(bytes.substr(2), false, out);
    return out;
  }
  const std::string_view name = encoding.name;
  if (name == "UTF-8") {
    append_repaired(out, bytes);
  } else if (name == "GBK" || name == "gb18030") {
    decode_gb18030(bytes, out);
  } else if (name == "Big5") {
    decode_big5(bytes, out);
  } else if (name == "EUC-JP") {
    decode_euc_jp(bytes, out);
  } else if (name == "ISO-2022-JP") {
    decode_iso_2022_jp(bytes, out);
  } else if (name == "Shift_JIS") {
    decode_shift_jis(bytes, out);
  } else if (name == "EUC-KR") {
    decode_euc_kr(bytes, out);
  } else if (name == "UTF-16BE") {
    decode_utf16(bytes, true, out);
  } else if (name == "UTF-16LE") {
    decode_utf16(bytes, false, out);
  } else if (name == "replacement") {
    // Encodings that can smuggle in markup; their bytes are never interpreted.
    if (!bytes.empty()) append_replacement(out);
  } else if (name == "x-user-defined") {
    decode_x_user_defined(bytes, out);
  } else {
    const auto* end = std::end(kSingleByte);
    const auto* table = std::find_if(std::begin(kSingleByte), end, [&](const auto& t) { return t.name == name; });
    if (table != end) {
      decode_single_byte(bytes, *table, out);
    } else {
      append_repaired(out, bytes);  // a name outside the table (not made by the lookups) reads as UTF-8
    }
  }
  return out;
}

}  // namespace quillmoor::text
