#pragma once
// ICU, opened when a text first needs it: a host with non-ASCII letters, a character outside
// ASCII to quote or measure, a multi-byte legacy encoding.
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>

#include <string_view>

namespace quillmoor::text {

// The few ICU calls the program makes. The headers give their types only: the library is not
// linked, since loading it costs every process, --version included, about a sixth of its start-up
// time and a megabyte of resident pages, which runs on all-ASCII addresses and names never use.
struct IcuCalls {
  decltype(&u_charType) char_type;
  decltype(&u_hasBinaryProperty) has_binary_property;
  decltype(&u_getIntPropertyValue) int_property_value;
  decltype(&uidna_openUTS46) open_uts46;
  decltype(&uidna_nameToASCII_UTF8) name_to_ascii_utf8;
  decltype(&ucnv_open) open_converter;
  decltype(&ucnv_toUChars) to_uchars;
  decltype(&ucnv_close) close_converter;
};

// ICU's calls, loaded at the first call of this function and kept; null when the library cannot
// be opened. For a caller that has an exact answer without them (the quoted form escapes).
const IcuCalls* icu_calls();

// ICU's calls for a text that has no right answer without them: a decode, a host, a width never
// falls back to a wrong one. When the library cannot be opened, a fatal stop naming it and what
// needed it (`purpose`, as "to decode GBK text"), before anything made from that text is written.
const IcuCalls& required_icu(std::string_view purpose);

// The same stop for an ICU that is loaded but cannot do what the text needs (`failure` says what,
// as "has no converter gb18030").
[[noreturn]] void icu_failed(std::string_view failure, std::string_view purpose);

}  // namespace quillmoor::text
