// The standard's multi-byte decoders, written as loops over the whole buffer. Where the standard
// "restores a byte to the stream", the loop index simply steps back: the byte is still there.
#include "text/cjk_index.h"
#include "text/decoders.h"

namespace quillmoor::text {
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

}  // namespace

void decode_gb18030(std::string_view bytes, std::string& out) {
  Lookup gb18030(CjkIndex::gb18030);
  const auto* s = data(bytes);
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned first = s[i];
    if (first < 0x80) {
      out += static_cast<char>(first);
      ++i;
      continue;
    }
    // A lone 0x80 is the euro sign, not the start of a sequence; handling it here also keeps first
    // - 0x81 from wrapping below zero.
    if (first == 0x80) {
      append_utf8(out, 0x20AC);
      ++i;
      continue;
    }
    if (first == 0xFF) {
      append_replacement(out);
      ++i;
      continue;
    }
    if (i + 1 == n) {  // end of input inside a sequence
      append_replacement(out);
      break;
    }
    const unsigned second = s[i + 1];
    if (in(second, 0x30, 0x39)) {
      // Four-byte form: first, 0x30-0x39, 0x81-0xFE, 0x30-0x39.
      if (i + 2 == n) {
        append_replacement(out);
        break;
      }
      const unsigned third = s[i + 2];
      // Only the first byte is given up, so the digit in second survives: 81 30 41 gives U+FFFD,
      // then "0" and "A".
      if (!in(third, 0x81, 0xFE)) {
        append_replacement(out);
        i += 1;  // second and third are read again
        continue;
      }
      if (i + 3 == n) {
        append_replacement(out);
        break;
      }
      const unsigned fourth = s[i + 3];
      if (!in(fourth, 0x30, 0x39)) {
        append_replacement(out);
        i += 1;  // second, third and fourth are read again
        continue;
      }
      // A mixed-radix number: a step in first is worth 12600 pointers, in second 1260, in third 10
      // and in fourth 1. So 84 31 A4 39 gives 37800 + 1260 + 350 + 9 = 39419, the last pointer
      // before the unmapped gap, and 90 30 81 30 gives 15 * 12600 = 189000, the first one after
      // it.
      const uint32_t pointer =
          ((first - 0x81) * 10 * 126 * 10) + ((second - 0x30) * 10 * 126) + ((third - 0x81) * 10) + fourth - 0x30;
      append_or_replace(out, gb18030_ranges_code_point(pointer));
      i += 4;
      continue;
    }
    char32_t code_point = 0;
    if (in(second, 0x40, 0x7E) || in(second, 0x80, 0xFE)) {
      // 0x7F is not a valid second byte, and the larger offset closes that hole: 0x7E maps to 62
      // and 0x80 to 63, giving 190 consecutive pointers per first byte.
      const unsigned offset = second < 0x7F ? 0x40 : 0x41;
      code_point = gb18030((first - 0x81) * 190 + (second - offset));
    }
    append_or_replace(out, code_point);
    // After a failed pair an ASCII second byte is read again as itself, so a stray first byte
    // cannot swallow markup: 81 3C gives U+FFFD and then "<". A non-ASCII second byte is consumed
    // with the first.
    i += (code_point == 0 && second < 0x80) ? 1 : 2;
  }
}

void decode_big5(std::string_view bytes, std::string& out) {
  Lookup big5(CjkIndex::big5);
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
    if (!in(lead, 0x81, 0xFE)) {
      append_replacement(out);
      ++i;
      continue;
    }
    if (i + 1 == n) {
      append_replacement(out);
      break;
    }
    const unsigned trail = s[i + 1];
    char32_t code_point = 0;
    if (in(trail, 0x40, 0x7E) || in(trail, 0xA1, 0xFE)) {
      // The two trail ranges join without a gap: 0x40-0x7E become 0-62 and 0xA1-0xFE become
      // 63-156, hence 157 pointers per lead.
      const unsigned offset = trail < 0x7F ? 0x40 : 0x62;
      const size_t pointer = (lead - 0x81) * 157 + (trail - offset);
      // Four pointers stand for a letter with a combining mark, which no single code point is.
      switch (pointer) {
        // Bytes 88 62 arrive here: 7 * 157 + 34 = 1133. The continue belongs to the while loop, so
        // these cases advance i themselves and skip the append below.
        case 1133: out += "\xC3\x8A\xCC\x84"; i += 2; continue;  // U+00CA U+0304
        case 1135: out += "\xC3\x8A\xCC\x8C"; i += 2; continue;  // U+00CA U+030C
        case 1164: out += "\xC3\xAA\xCC\x84"; i += 2; continue;  // U+00EA U+0304
        case 1166: out += "\xC3\xAA\xCC\x8C"; i += 2; continue;  // U+00EA U+030C
        default: code_point = big5(pointer);
      }
    }
    append_or_replace(out, code_point);
    i += (code_point == 0 && trail < 0x80) ? 1 : 2;
  }
}

void decode_euc_kr(std::string_view bytes, std::string& out) {
  Lookup euc_kr(CjkIndex::euc_kr);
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
    if (!in(lead, 0x81, 0xFE)) {
      append_replacement(out);
      ++i;
      continue;
    }
    if (i + 1 == n) {
      append_replacement(out);
      break;
    }
    const unsigned trail = s[i + 1];
    char32_t code_point = 0;
    // Trails form one unbroken run here, so a single offset is enough. B0 A1 gives 47 * 190 + 96 =
    // 9026, which is U+AC00.
    if (in(trail, 0x41, 0xFE)) code_point = euc_kr((lead - 0x81) * 190 + (trail - 0x41));
    append_or_replace(out, code_point);
    i += (code_point == 0 && trail < 0x80) ? 1 : 2;
  }
}

void decode_shift_jis(std::string_view bytes, std::string& out) {
  Lookup jis0208(CjkIndex::jis0208);
  const auto* s = data(bytes);
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned lead = s[i];
    // append_utf8 is needed rather than a plain char append because U+0080 takes two bytes in
    // UTF-8.
    if (lead <= 0x80) {  // ASCII, and 0x80 as U+0080
      append_utf8(out, lead);
      ++i;
      continue;
    }
    if (in(lead, 0xA1, 0xDF)) {  // half-width katakana
      // Maps 0xA1 to U+FF61 and 0xDF to U+FF9F in a straight line.
      append_utf8(out, 0xFF61 - 0xA1 + lead);
      ++i;
      continue;
    }
    if (!in(lead, 0x81, 0x9F) && !in(lead, 0xE0, 0xFC)) {
      append_replacement(out);
      ++i;
      continue;
    }
    if (i + 1 == n) {
      append_replacement(out);
      break;
    }
    const unsigned trail = s[i + 1];
    char32_t code_point = 0;
    if (in(trail, 0x40, 0x7E) || in(trail, 0x80, 0xFC)) {
      const unsigned offset = trail < 0x7F ? 0x40 : 0x41;
      // The leads skip 0xA0-0xDF, and the second offset makes them consecutive again: 0x9F gives
      // 30 and 0xE0 gives 31.
      const unsigned lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
      // Each lead covers two rows of 94. For 82 A0 this is 1 * 188 + 95 = 283, which is U+3042.
      const size_t pointer = (lead - lead_offset) * 188 + trail - offset;
      // Leads 0xF0-0xF9, mapped in order to U+E000-U+E757. shift_jis_bytes in the index builder
      // leaves out the same range, so the bounds must change together.
      if (pointer >= 8836 && pointer <= 10715) {
        code_point = static_cast<char32_t>(0xE000 - 8836 + pointer);  // user-defined area
      } else {
        code_point = jis0208(pointer);
      }
    }
    append_or_replace(out, code_point);
    i += (code_point == 0 && trail < 0x80) ? 1 : 2;
  }
}

void decode_euc_jp(std::string_view bytes, std::string& out) {
  Lookup jis0208(CjkIndex::jis0208);
  Lookup jis0212(CjkIndex::jis0212);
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
    if (lead != 0x8E && lead != 0x8F && !in(lead, 0xA1, 0xFE)) {
      append_replacement(out);
      ++i;
      continue;
    }
    if (i + 1 == n) {
      append_replacement(out);
      break;
    }
    const unsigned trail = s[i + 1];
    // 0x8E followed by any other byte falls through to the end of the loop with no code point and
    // is replaced there.
    if (lead == 0x8E && in(trail, 0xA1, 0xDF)) {  // half-width katakana
      append_utf8(out, 0xFF61 - 0xA1 + trail);
      i += 2;
      continue;
    }
    if (lead == 0x8F && in(trail, 0xA1, 0xFE)) {  // JIS X 0212: 0x8F, lead, trail
      if (i + 2 == n) {
        append_replacement(out);
        break;
      }
      const unsigned third = s[i + 2];
      char32_t code_point = 0;
      if (in(third, 0xA1, 0xFE)) code_point = jis0212((trail - 0xA1) * 94 + third - 0xA1);
      append_or_replace(out, code_point);
      // The trail is known to be non-ASCII here, so only third may need reading again: 8F A1 41
      // gives U+FFFD and then "A".
      i += (code_point == 0 && third < 0x80) ? 2 : 3;
      continue;
    }
    char32_t code_point = 0;
    // Lead has to be tested again because 0x8E and 0x8F also get this far when their trail did not
    // fit.
    if (in(lead, 0xA1, 0xFE) && in(trail, 0xA1, 0xFE)) {
      code_point = jis0208((lead - 0xA1) * 94 + trail - 0xA1);
    }
    append_or_replace(out, code_point);
    i += (code_point == 0 && trail < 0x80) ? 1 : 2;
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
