#pragma once
// Decoding by encoding label as the WHATWG Encoding Standard defines it.
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::text {

// One encoding's entry in the standard's table: its name and how its bytes decode (encoding.cpp).
struct EncodingEntry;

// An encoding of the WHATWG table, as the lookups below give it.
class Encoding {
 public:
  constexpr explicit Encoding(const EncodingEntry& entry) : entry_(&entry) {}
  const EncodingEntry& entry() const { return *entry_; }
  // Its canonical name: "UTF-8", "GBK", "windows-1252", ...
  std::string_view name() const;
  friend bool operator==(const Encoding&, const Encoding&) = default;

 private:
  const EncodingEntry* entry_;
};

// Why a text function failed, e.g. "unknown encoding label".
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// "get an encoding": ASCII white space trimmed, ASCII case-insensitive; an error for an unknown label.
boost::system::result<Encoding, Error> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value as an encoding; UTF-8 when the header is missing,
// not a valid media type, has no charset or names an unknown label.
Encoding encoding_for_content_type(std::optional<std::string_view> content_type);

// Decodes a whole body to UTF-8. A UTF-8/UTF-16LE/UTF-16BE byte-order mark overrides `encoding`
// and is dropped. Malformed input becomes U+FFFD; never fails.
std::string decode(std::string_view bytes, Encoding encoding);

}  // namespace quillmoor::text
