#include "text/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/ascii.h"
#include "text/decoders.h"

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
bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

std::string_view trim(std::string_view s, bool (*is_space)(char)) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Tab, U+0020-U+007E and, the header being bytes read as Latin-1, U+0080-U+00FF.
bool is_quoted_string_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// "Collect an HTTP quoted string" with the value extracted; `pos` stands on the opening quote.
std::string collect_quoted_string(std::string_view s, size_t& pos) {
  std::string value;
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') break;
    if (c == '\\') {
      if (pos == s.size()) {
        value += '\\';
        break;
      }
      value += s[pos++];
    } else {
      value += c;
    }
  }
  return value;
}

// The charset parameter of a media type parsed as "parse a MIME type" does: none when the type
// is not valid or has no charset. Of repeated parameters the first counts.
std::optional<std::string> charset_parameter(std::string_view input) {
  const std::string_view s = trim(input, is_http_whitespace);
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
  size_t pos = std::min(s.find(';', slash + 1), s.size());
  std::string_view subtype = s.substr(slash + 1, pos - slash - 1);
  while (!subtype.empty() && is_http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (!is_token(subtype)) return std::nullopt;

  while (pos < s.size()) {
    ++pos;  // past ';'
    while (pos < s.size() && is_http_whitespace(s[pos])) ++pos;
    const size_t name_start = pos;
    while (pos < s.size() && s[pos] != ';' && s[pos] != '=') ++pos;
    std::string name(s.substr(name_start, pos - name_start));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    if (pos < s.size() && s[pos] == ';') continue;
    if (pos < s.size()) ++pos;  // past '='
    if (pos >= s.size()) break;
    std::string value;
    if (s[pos] == '"') {
      value = collect_quoted_string(s, pos);
      while (pos < s.size() && s[pos] != ';') ++pos;
    } else {
      const size_t value_start = pos;
      while (pos < s.size() && s[pos] != ';') ++pos;
      std::string_view unquoted = s.substr(value_start, pos - value_start);
      while (!unquoted.empty() && is_http_whitespace(unquoted.back())) unquoted.remove_suffix(1);
      if (unquoted.empty()) continue;
      value = unquoted;
    }
    // A parameter that is not well formed is skipped; a valid charset ends the search since
    // the first occurrence of a name wins.
    if (name == "charset" && is_quoted_string_text(value)) return value;
  }
  return std::nullopt;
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
  const auto charset = charset_parameter(*content_type);
  if (!charset) return kUtf8;
  const auto found = encoding_for_label(*charset);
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
