#pragma once
// The values of the few header fields whose grammar the transfer relies on, read and written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::http {

// A Content-Length value: plain decimal digits within 64 bits, nothing else (no sign, no spaces).
std::optional<std::uint64_t> content_length(std::string_view value);

// The first byte a Content-Range value names: the number between "bytes " and the first "-".
std::optional<std::uint64_t> range_first(std::string_view content_range);

// The last byte a well-formed Content-Range value names: "bytes FIRST-LAST/LENGTH" (or "/*"),
// FIRST not past LAST. None for any other form.
std::optional<std::uint64_t> range_last(std::string_view content_range);

// The complete length a Content-Range value states: N of "bytes FIRST-LAST/N" or of the "bytes */N"
// of a 416. None where it is "*" or the value has no such form.
std::optional<std::uint64_t> complete_length(std::string_view content_range);

// Whether an Accept-Ranges value declares byte ranges: exactly "bytes", nothing around or beside it.
bool declares_byte_ranges(std::string_view accept_ranges);

// The essence of a Content-Type value, "type/subtype" in lower case; none when it names no valid
// media type.
std::optional<std::string> media_type(std::string_view content_type);

// The wait a Retry-After value asks for, when it gives it in seconds rather than as a date.
std::optional<std::uint64_t> retry_after_seconds(std::string_view retry_after);

// The Range value asking for everything from `offset` on: "bytes=OFFSET-".
std::string range_header(std::uint64_t offset);

}  // namespace quillmoor::http
