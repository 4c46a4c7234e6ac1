#pragma once
// Media types as a Content-Type field carries them, read as "parse a MIME type" of the WHATWG MIME
// Sniffing Standard does.
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::text {

struct MediaType {
  std::string essence;                  // "type/subtype", lower case
  std::optional<std::string> charset{};  // the first well-formed charset parameter, as written
};

// The media type `input` names; none when it is not a valid one (no "/", or a type or subtype
// that is not a token). Parameters that are not well formed are skipped.
std::optional<MediaType> parse_media_type(std::string_view input);

}  // namespace quillmoor::text
