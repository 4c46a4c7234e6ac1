#pragma once
// ICU, opened when a text first needs it: a host with non-ASCII letters, a character outside
// ASCII to quote or measure, a multi-byte legacy encoding.
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>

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
// be opened.
const IcuCalls* icu_calls();

}  // namespace quillmoor::text
