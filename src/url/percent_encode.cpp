/*
 * Turns bytes into "%XX" escapes and back. The choice of bytes is worked out at compile time as
 * one 256-entry table per encode set, so both encoders only index a table by set and byte.
 * Decoding uses no table and relies on hex_digit_value() giving a negative number for a non-digit.
 */
#include "url/percent_encode.h"

#include <array>

#include "text/ascii.h"

namespace quillmoor::url {
namespace {

using Table = std::array<bool, 256>;

constexpr Table make_table(EncodeSet set) {
  Table t{};
  // The base shared by the sets: controls, DEL and non-ASCII bytes; the switch only adds to it.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c > 0x7E;
  auto add = [&t](std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  };
  switch (set) {
    case EncodeSet::c0_control:
      break;
    case EncodeSet::fragment:
      add(" \"<>`");
      break;
    case EncodeSet::query:
      add(" \"#<>");
      break;
    case EncodeSet::special_query:
      add(" \"#<>'");
      break;
    case EncodeSet::path:
      add(" \"#<>?^`{}");
      break;
    case EncodeSet::userinfo:
      add(" \"#<>?^`{}/:;=@[\\]|");
      break;
    case EncodeSet::component:
      add(" \"#<>?^`{}/:;=@[\\]|$%&+,");
      break;
  }
  return t;
}

// Indexed by the enum's numeric value, so the order here must match EncodeSet.
constexpr std::array<Table, 7> kTables = {
    make_table(EncodeSet::c0_control), make_table(EncodeSet::fragment),
    make_table(EncodeSet::query),      make_table(EncodeSet::special_query),
    make_table(EncodeSet::path),       make_table(EncodeSet::userinfo),
    make_table(EncodeSet::component),
};

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool needs_encoding(unsigned char c, EncodeSet set) {
  return kTables[static_cast<std::size_t>(set)][c];
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (needs_encoding(c, set)) {
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  const Table& t = kTables[static_cast<std::size_t>(set)];
  std::size_t run = 0;  // start of the pending run of bytes that stay as they are
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!t[c]) continue;
    // Flushes the unescaped bytes before this one in a single append: "a b" in the query set gives
    // "a", then "%20", and the last append adds "b".
    out.append(in.data() + run, i - run);
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, 3);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi = -1, lo = -1;
    // Both digits must lie inside the input: a final "%4" is copied as it is, while "%41" becomes
    // 4 * 16 + 1 = 65, "A".
    if (in[i] == '%' && i + 2 < in.size()) {
      hi = text::hex_digit_value(in[i + 1]);
      lo = text::hex_digit_value(in[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace quillmoor::url
