// The standard's multi-byte decoders, written as loops over the whole buffer. Where the standard
// "restores a byte to the stream", the loop index simply steps back: the byte is still there.
// The five double-byte encodings share one loop; a table says what tells them apart.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "text/cjk_index.h"
#include "text/decoders.h"

namespace quillmoor::text {
namespace {

// The bytes first..last; none when first > last.
struct ByteRange {
  unsigned first = 1;
  unsigned last = 0;
  constexpr bool holds(unsigned byte) const { return byte >= first && byte <= last; }
};

// Bytes that each stand for a code point of their own: first stands for `base`, the next for
// base + 1, and so on.
struct SingleBytes {
  ByteRange bytes;
  char32_t base = 0;
};

// Lead or trail bytes of a pair, and what a byte adds to the pointer: byte - offset.
struct PairBytes {
  ByteRange bytes;
  unsigned offset = 0;
};

// Pointers that stand for code points in a run rather than through the index.
struct PointerRun {
  std::size_t first = 1;
  std::size_t last = 0;
  char32_t base = 0;
};

// A pointer that stands for two code points, a letter and a combining mark, as UTF-8.
struct TwoCodePoints {
  std::size_t pointer;
  std::string_view utf8;
};

// A lead byte that gives what follows another meaning: the next byte alone stands for a code
// point of `single`, or the next two are a pair of `index`, read with the table's own ranges.
struct Prefix {
  unsigned byte = 0;
  SingleBytes single{};
  std::optional<CjkIndex> index{};
};

}  // namespace

struct DoubleByteTable {
  CjkIndex index;
  std::array<SingleBytes, 2> singles{};  // bytes from 0x80 up that stand alone
  std::array<PairBytes, 2> leads{};
  std::array<PairBytes, 2> trails{};
  std::size_t row = 0;  // pointers per lead byte: pointer = lead part * row + trail part
  PointerRun pointer_run{};
  std::span<const TwoCodePoints> two_code_points{};
  std::array<Prefix, 2> prefixes{};
  bool four_byte_ranges = false;  // a trail 0x30-0x39 begins gb18030's four-byte form

  // The same by byte, filled by with_parts, so that the loop looks a byte up instead of testing
  // ranges: the code point of a byte that stands alone (0: none), what a byte adds to the pointer
  // as a lead and as a trail, and the prefix a byte is (-1: none).
  std::array<char32_t, 256> alone{};
  std::array<std::int16_t, 256> lead_part{};
  std::array<std::int16_t, 256> trail_part{};
  std::array<std::int8_t, 256> prefix{};
};

namespace {

constexpr DoubleByteTable with_parts(DoubleByteTable table) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    table.lead_part[byte] = table.trail_part[byte] = table.prefix[byte] = -1;
    for (const auto& single : table.singles)
      if (single.bytes.holds(byte)) table.alone[byte] = single.base + (byte - single.bytes.first);
    for (const auto& lead : table.leads)
      if (lead.bytes.holds(byte)) table.lead_part[byte] = static_cast<std::int16_t>(byte - lead.offset);
    for (const auto& trail : table.trails)
      if (trail.bytes.holds(byte)) table.trail_part[byte] = static_cast<std::int16_t>(byte - trail.offset);
    for (std::size_t k = 0; k < table.prefixes.size(); ++k)
      if (table.prefixes[k].byte != 0 && table.prefixes[k].byte == byte) table.prefix[byte] = static_cast<std::int8_t>(k);
  }
  return table;
}

constexpr TwoCodePoints kBig5TwoCodePoints[] = {
    {1133, "\xC3\x8A\xCC\x84"},  // U+00CA U+0304
    {1135, "\xC3\x8A\xCC\x8C"},  // U+00CA U+030C
    {1164, "\xC3\xAA\xCC\x84"},  // U+00EA U+0304
    {1166, "\xC3\xAA\xCC\x8C"},  // U+00EA U+030C
};

}  // namespace

constexpr DoubleByteTable gb18030_table = with_parts({
    .index = CjkIndex::gb18030,
    .singles = {{{{0x80, 0x80}, 0x20AC}}},
    .leads = {{{{0x81, 0xFE}, 0x81}}},
    .trails = {{{{0x40, 0x7E}, 0x40}, {{0x80, 0xFE}, 0x41}}},
    .row = 190,
    .four_byte_ranges = true,
});

constexpr DoubleByteTable big5_table = with_parts({
    .index = CjkIndex::big5,
    .leads = {{{{0x81, 0xFE}, 0x81}}},
    .trails = {{{{0x40, 0x7E}, 0x40}, {{0xA1, 0xFE}, 0x62}}},
    .row = 157,
    .two_code_points = kBig5TwoCodePoints,
});

constexpr DoubleByteTable euc_jp_table = with_parts({
    .index = CjkIndex::jis0208,
    .leads = {{{{0xA1, 0xFE}, 0xA1}}},
    .trails = {{{{0xA1, 0xFE}, 0xA1}}},
    .row = 94,
    .prefixes = {{{.byte = 0x8E, .single = {{0xA1, 0xDF}, 0xFF61}},   // half-width katakana
                  {.byte = 0x8F, .index = CjkIndex::jis0212}}},      // JIS X 0212: 0x8F, lead, trail
});

constexpr DoubleByteTable shift_jis_table = with_parts({
    .index = CjkIndex::jis0208,
    .singles = {{{{0x80, 0x80}, 0x80}, {{0xA1, 0xDF}, 0xFF61}}},  // U+0080, half-width katakana
    .leads = {{{{0x81, 0x9F}, 0x81}, {{0xE0, 0xFC}, 0xC1}}},
    .trails = {{{{0x40, 0x7E}, 0x40}, {{0x80, 0xFC}, 0x41}}},
    .row = 188,
    .pointer_run = {8836, 10715, 0xE000},  // the user-defined area
});

constexpr DoubleByteTable euc_kr_table = with_parts({
    .index = CjkIndex::euc_kr,
    .leads = {{{{0x81, 0xFE}, 0x81}}},
    .trails = {{{{0x41, 0xFE}, 0x41}}},
    .row = 190,
});

namespace {

// Both bounds are inclusive, so the byte ranges below can be written as they appear in encoding
// tables.
bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// Zero is the "no mapping" value shared by Lookup, gb18030_ranges_code_point and the decoders' own
// starting values. A genuine NUL byte never reaches this point, because each decoder writes bytes
// below 0x80 without a lookup.
void append_or_replace(std::string& out, char32_t code_point) {
  if (code_point != 0) {
    append_utf8(out, code_point);
  } else {
    append_replacement(out);
  }
}

// An index looked up by one decode call, built on the first sequence that needs it so that text
// which is all ASCII never pays for it.
class Lookup {
 public:
  explicit Lookup(CjkIndex which) : which_(which) {}
  // Returns 0 both for a pointer without a mapping and for one past the end of the index, so
  // callers need no range check of their own. Caching the span is sound because cjk_index keeps it
  // valid for the whole process.
  char32_t operator()(size_t pointer) {
    if (index_.empty()) index_ = cjk_index(which_);
    return pointer < index_.size() ? index_[pointer] : 0;
  }

 private:
  CjkIndex which_;
  std::span<const char32_t> index_;
};

// Plain char may be signed, in which case 0x81 would read as a negative number and every range
// test on lead bytes would fail.
const unsigned char* data(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Appends what the pair lead, trail stands for and says whether it stands for anything. Inline:
// it runs for every pair, and a call costs a tenth of the decoding.
inline bool append_pair(const DoubleByteTable& table, Lookup& index, unsigned lead, unsigned trail, std::string& out) {
  const int lead_part = table.lead_part[lead];
  const int trail_part = table.trail_part[trail];
  if (lead_part < 0 || trail_part < 0) return false;
  const std::size_t pointer = static_cast<std::size_t>(lead_part) * table.row + static_cast<std::size_t>(trail_part);
  for (const auto& special : table.two_code_points) {
    if (special.pointer == pointer) {
      out += special.utf8;
      return true;
    }
  }
  const PointerRun& run = table.pointer_run;
  const char32_t code_point = pointer >= run.first && pointer <= run.last
                                  ? static_cast<char32_t>(run.base + (pointer - run.first))
                                  : index(pointer);
  if (code_point == 0) return false;
  append_utf8(out, code_point);
  return true;
}

// gb18030's four-byte form at s[i]: first, 0x30-0x39, 0x81-0xFE, 0x30-0x39. The bytes it takes,
// or 0 when the input ends inside it (a replacement is appended either way when it is malformed).
std::size_t append_four_bytes(const unsigned char* s, std::size_t i, std::size_t n, std::string& out) {
  if (i + 2 == n) {
    append_replacement(out);
    return 0;
  }
  const unsigned third = s[i + 2];
  if (!in(third, 0x81, 0xFE)) {
    append_replacement(out);
    return 1;  // second and third are read again
  }
  if (i + 3 == n) {
    append_replacement(out);
    return 0;
  }
  const unsigned fourth = s[i + 3];
  if (!in(fourth, 0x30, 0x39)) {
    append_replacement(out);
    return 1;  // second, third and fourth are read again
  }
  const unsigned first = s[i];
  const unsigned second = s[i + 1];
  const uint32_t pointer =
      ((first - 0x81) * 10 * 126 * 10) + ((second - 0x30) * 10 * 126) + ((third - 0x81) * 10) + fourth - 0x30;
  append_or_replace(out, gb18030_ranges_code_point(pointer));
  return 4;
}

}  // namespace

void decode_double_byte(std::string_view bytes, const DoubleByteTable& table, std::string& out) {
  Lookup index(table.index);
  std::optional<Lookup> prefixed_index;
  const auto* s = data(bytes);
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned lead = s[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    if (const char32_t alone = table.alone[lead]; alone != 0) {
      append_utf8(out, alone);
      ++i;
      continue;
    }
    const int prefix_at = table.prefix[lead];
    const Prefix* prefix = prefix_at >= 0 ? &table.prefixes[static_cast<std::size_t>(prefix_at)] : nullptr;
    if (prefix == nullptr && table.lead_part[lead] < 0) {
      append_replacement(out);
      ++i;
      continue;
    }
    if (i + 1 == n) {  // end of input inside a sequence
      append_replacement(out);
      break;
    }
    const unsigned trail = s[i + 1];
    if (prefix != nullptr && prefix->single.bytes.holds(trail)) {
      append_utf8(out, prefix->single.base + (trail - prefix->single.bytes.first));
      i += 2;
      continue;
    }
    if (prefix != nullptr && prefix->index && table.lead_part[trail] >= 0) {
      // The prefix, then a pair of the other index: as a pair one byte on.
      if (i + 2 == n) {
        append_replacement(out);
        break;
      }
      if (!prefixed_index) prefixed_index.emplace(*prefix->index);
      const unsigned third = s[i + 2];
      const bool found = append_pair(table, *prefixed_index, trail, third, out);
      if (!found) append_replacement(out);
      i += (!found && third < 0x80) ? 2 : 3;
      continue;
    }
    if (table.four_byte_ranges && in(trail, 0x30, 0x39)) {
      const std::size_t taken = append_four_bytes(s, i, n, out);
      if (taken == 0) break;
      i += taken;
      continue;
    }
    const bool found = append_pair(table, index, lead, trail, out);
    if (!found) append_replacement(out);
    i += (!found && trail < 0x80) ? 1 : 2;
  }
}

void decode_iso_2022_jp(std::string_view bytes, std::string& out) {
  Lookup jis0208(CjkIndex::jis0208);
  enum class State { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
  const auto* s = data(bytes);
  const size_t n = bytes.size();
  State state = State::ascii;
  // The character set chosen by the last valid escape, to which a broken escape returns.
  State output_state = State::ascii;
  unsigned lead = 0;
  bool output = false;  // an escape sequence was just read and nothing followed it yet
  // i == n is the end of the stream, which the escape states must still see.
  size_t i = 0;
  while (i <= n) {
    const bool end = i == n;
    // The 0 at the end is only a placeholder, which is why the later states test end as well as
    // byte.
    const unsigned byte = end ? 0 : s[i];
    switch (state) {
      case State::ascii:
      case State::roman:
      case State::katakana:
      case State::lead_byte:
        // The only exit of the loop: at the end of input the other states first fall back to one
        // of these four.
        if (end) return;
        // Escape is the one byte here that leaves output untouched, which lets the escape state
        // notice two sequences with nothing between them.
        if (byte == 0x1B) {
          state = State::escape_start;
        } else if (state == State::ascii && byte < 0x80 && byte != 0x0E && byte != 0x0F) {
          output = false;
          out += static_cast<char>(byte);
        } else if (state == State::roman && byte < 0x80 && byte != 0x0E && byte != 0x0F) {
          output = false;
          // Roman differs from ASCII in two places: 0x5C is the yen sign and 0x7E the overline.
          if (byte == 0x5C) {
            append_utf8(out, 0xA5);
          } else if (byte == 0x7E) {
            append_utf8(out, 0x203E);
          } else {
            out += static_cast<char>(byte);
          }
        } else if (state == State::katakana && in(byte, 0x21, 0x5F)) {
          output = false;
          append_utf8(out, 0xFF61 - 0x21 + byte);
        } else if (state == State::lead_byte && in(byte, 0x21, 0x7E)) {
          output = false;
          lead = byte;
          state = State::trail_byte;
        } else {
          output = false;
          append_replacement(out);
        }
        ++i;
        break;
      case State::trail_byte:
        if (end) {
          state = State::lead_byte;
          append_replacement(out);
          break;  // the end is read again in the lead-byte state
        }
        // The pending lead is lost and replaced, but the escape itself is still honoured.
        if (byte == 0x1B) {
          state = State::escape_start;
          append_replacement(out);
        } else if (in(byte, 0x21, 0x7E)) {
          state = State::lead_byte;
          // Row times 94 plus cell: 24 22 gives 3 * 94 + 1 = 283, U+3042.
          append_or_replace(out, jis0208((lead - 0x21) * 94 + byte - 0x21));
        } else {
          state = State::lead_byte;
          // Unlike in the other decoders, a bad trail is consumed even when it is ASCII.
          append_replacement(out);
        }
        ++i;
        break;
      case State::escape_start:
        if (!end && (byte == 0x24 || byte == 0x28)) {
          // lead is borrowed to hold the escape's middle byte until the next round.
          lead = byte;
          state = State::escape;
          ++i;
          break;
        }
        // The byte is read again in the state before the escape.
        output = false;
        // i stays put, so only the escape byte is dropped: in the ASCII state, 1B 41 gives U+FFFD
        // and then "A".
        state = output_state;
        append_replacement(out);
        break;
      case State::escape: {
        const unsigned escape_lead = lead;
        lead = 0;
        bool known = true;
        State next = State::ascii;
        if (escape_lead == 0x28 && byte == 0x42 && !end) {
          next = State::ascii;
        } else if (escape_lead == 0x28 && byte == 0x4A && !end) {
          next = State::roman;
        } else if (escape_lead == 0x28 && byte == 0x49 && !end) {
          next = State::katakana;
        } else if (escape_lead == 0x24 && (byte == 0x40 || byte == 0x42) && !end) {
          next = State::lead_byte;
        } else {
          known = false;
        }
        if (known) {
          // Both states change together, so a later broken escape returns to this set.
          state = output_state = next;
          // Two escape sequences in a row show that something was lost between them.
          if (output) append_replacement(out);
          output = true;
          ++i;
          break;
        }
        // The escape's lead and this byte are read again in the state before the escape.
        output = false;
        state = output_state;
        append_replacement(out);
        // Cannot underflow, since the escape byte and its middle byte precede i. At the end of
        // input this steps from n back to n - 1, and that middle byte is then decoded as ordinary
        // data.
        --i;
        break;
      }
    }
  }
}

}  // namespace quillmoor::text
