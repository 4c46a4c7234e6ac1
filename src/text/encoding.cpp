/*
 * Turns bytes in a labelled legacy or Unicode encoding into UTF-8. The compiler builds two
 * constant arrays: one entry per encoding, saying which decoder and table to use, and a sorted
 * label list whose items point into the first. An Encoding is no more than a pointer to one of
 * those entries, so a lookup hands out an address and decode follows it to its switch. A
 * Content-Type value goes through parse_media_type, then the label search, with UTF-8 standing in
 * when either gives nothing.
 */
#include "text/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/ascii.h"
#include "text/decoders.h"
#include "text/media_type.h"

namespace quillmoor::text {
namespace {

struct SingleByteTable {
  std::string_view name;
  std::array<char16_t, 128> code_points;  // bytes 0x80-0xFF; 0 where the byte has none
};

constexpr SingleByteTable kSingleByte[] = {
#include "text/single_byte_tables.inc"
};

// The kind decides which pointer of an entry may be followed: single_byte needs the one table,
// double_byte the other, and the remaining kinds leave both null.
enum class Decoder { utf8, utf16be, utf16le, single_byte, double_byte, iso_2022_jp, replacement, x_user_defined };

}  // namespace

struct EncodingEntry {
  std::string_view name;
  Decoder decoder = Decoder::utf8;
  const SingleByteTable* single_byte = nullptr;  // Decoder::single_byte
  const DoubleByteTable* double_byte = nullptr;  // Decoder::double_byte
};

namespace {

// The encodings that are not single-byte; those come from their tables.
constexpr EncodingEntry kOtherEntries[] = {
    {"UTF-8", Decoder::utf8},
    {"GBK", Decoder::double_byte, nullptr, &gb18030_table},
    {"gb18030", Decoder::double_byte, nullptr, &gb18030_table},
    {"Big5", Decoder::double_byte, nullptr, &big5_table},
    {"EUC-JP", Decoder::double_byte, nullptr, &euc_jp_table},
    {"ISO-2022-JP", Decoder::iso_2022_jp},
    {"Shift_JIS", Decoder::double_byte, nullptr, &shift_jis_table},
    {"EUC-KR", Decoder::double_byte, nullptr, &euc_kr_table},
    {"replacement", Decoder::replacement},
    {"UTF-16BE", Decoder::utf16be},
    {"UTF-16LE", Decoder::utf16le},
    {"x-user-defined", Decoder::x_user_defined},
};

// Static storage matters here, because labels and every Encoding found by label keep addresses
// into this array. Comparing two Encodings compares those addresses, so GBK and gb18030 are
// unequal although they share a decoding table.
constexpr auto kEntries = [] {
  std::array<EncodingEntry, std::size(kOtherEntries) + std::size(kSingleByte)> entries{};
  std::size_t k = 0;
  for (const auto& entry : kOtherEntries) entries[k++] = entry;
  for (const auto& table : kSingleByte) entries[k++] = {table.name, Decoder::single_byte, &table};
  return entries;
}();

// The entry of a name the generated label list gives; at compile time only.
constexpr const EncodingEntry* entry_named(std::string_view name) {
  // The loop variable has to be a reference: with a copy, the returned address would be that of a
  // local and not of the array element.
  for (const auto& entry : kEntries)
    if (entry.name == name) return &entry;
  return nullptr;
}

struct LabelName {
  std::string_view label;
  std::string_view name;
};

constexpr LabelName kLabelNames[] = {
#include "text/labels.inc"
};

struct Label {
  std::string_view label;
  const EncodingEntry* entry = nullptr;
};

// Each label with its entry, sorted as the generated list is; a name without an entry does not compile.
constexpr auto kLabels = [] {
  std::array<Label, std::size(kLabelNames)> labels{};
  for (std::size_t k = 0; k < labels.size(); ++k) {
    labels[k] = {kLabelNames[k].label, entry_named(kLabelNames[k].name)};
    // A throw reached during constant evaluation makes the initialiser no constant expression, so
    // the build stops here and no null entry can get to the dereference in encoding_for_label.
    if (labels[k].entry == nullptr) throw "a label names an encoding without an entry";
  }
  return labels;
}();

constexpr Encoding kUtf8{*entry_named("UTF-8")};

// Form feed counts here, while the white space of media_type.cpp leaves it out; the two sets are
// not interchangeable.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
std::string_view trim(std::string_view s, bool (*is_space)(char)) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes below 0x80 are copied, the upper half is looked up at b - 0x80: 0x80 reads slot 0 and 0xFF
// slot 127. A slot holding 0 means the byte has no character and yields U+FFFD.
void decode_single_byte(std::string_view bytes, const SingleByteTable& table, std::string& out) {
  out.reserve(out.size() + bytes.size());
  for (const char c : bytes) {
    // Plain char may be signed, in which case 0x80 and above would compare as negative, pass for
    // ASCII and be copied out as invalid UTF-8.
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
    // The upper half lands in the private use area, 0x80 giving U+F780 and 0xFF giving U+F7FF, so
    // each byte stays recoverable from its character.
    append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
  }
}

}  // namespace

std::string_view Encoding::name() const { return entry_->name; }

boost::system::result<Encoding, Error> encoding_for_label(std::string_view label) {
  label = trim(label, is_ascii_whitespace);
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  // Binary search relies on the generated list being in ascending byte order and in lower case, as
  // the key is; a label out of place could be missed without any error.
  const auto it = std::lower_bound(kLabels.begin(), kLabels.end(), lower,
                                   [](const Label& l, const std::string& key) { return l.label < key; });
  // The search gives the first label not less than the key, which may be a different label or the
  // end, so both are ruled out before the entry is used.
  if (it == kLabels.end() || it->label != lower) return Error{"unknown encoding label"};
  return Encoding{*it->entry};
}

Encoding encoding_for_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return kUtf8;
  const auto type = parse_media_type(*content_type);
  if (!type || !type->charset) return kUtf8;
  // A quoted charset can still carry spaces inside its quotes, as in charset=" gbk "; the label
  // lookup trims them.
  const auto found = encoding_for_label(*type->charset);
  return found ? *found : kUtf8;
}

std::string decode(std::string_view bytes, Encoding encoding) {
  std::string out;
  // Enough for any decoder: no byte becomes more than three bytes of UTF-8 (a lone byte that is no
  // character becomes U+FFFD). Pages not written to take no memory, and the text never moves as
  // it grows, which would hold it twice.
  out.reserve(3 * bytes.size());
  // Marks are tested before the entry is looked at, which is what lets them override it. Their
  // first bytes differ or their second do, so at most one test matches, and a body cut off inside
  // a mark goes to the entry's own decoder.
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
  const EncodingEntry& entry = encoding.entry();
  switch (entry.decoder) {
    case Decoder::utf8:
      append_repaired(out, bytes);
      break;
    case Decoder::utf16be:
      decode_utf16(bytes, true, out);
      break;
    case Decoder::utf16le:
      decode_utf16(bytes, false, out);
      break;
    case Decoder::single_byte:
      decode_single_byte(bytes, *entry.single_byte, out);
      break;
    case Decoder::double_byte:
      decode_double_byte(bytes, *entry.double_byte, out);
      break;
    case Decoder::iso_2022_jp:
      decode_iso_2022_jp(bytes, out);
      break;
    // A body of any length above zero gives a single U+FFFD, and an empty one gives empty text.
    case Decoder::replacement:
      // Encodings that can smuggle in markup; their bytes are never interpreted.
      if (!bytes.empty()) append_replacement(out);
      break;
    case Decoder::x_user_defined:
      decode_x_user_defined(bytes, out);
      break;
  }
  return out;
}

}  // namespace quillmoor::text
