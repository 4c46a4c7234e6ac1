/*
 * Reads header field values by cutting views off the front of the text, copying nothing until a
 * result is returned. Numbers all go through content_length, so a sign, a space or an overflow
 * yields none in each field alike. The Content-Range readers differ in strictness: range_first
 * ignores what follows the first dash, while range_last checks the value to its end.
 */
#include "http/field_values.h"

#include "text/ascii.h"
#include "text/media_type.h"

namespace quillmoor::http {
namespace {

constexpr std::string_view bytes_unit = "bytes ";

// Cuts `text` at the first `separator`: what comes before it, and `text` left holding what follows.
std::optional<std::string_view> take_until(std::string_view& text, char separator) {
  std::size_t at = text.find(separator);
  // Without the separator `text` stays uncut, so a caller must test the result before trusting
  // what is left.
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = text.substr(0, at);
  text.remove_prefix(at + 1);
  return before;
}

}  // namespace

std::optional<std::uint64_t> content_length(std::string_view value) { return text::decimal_number(value); }

std::optional<std::uint64_t> range_first(std::string_view content_range) {
  if (!content_range.starts_with(bytes_unit)) return std::nullopt;
  std::string_view rest = content_range.substr(bytes_unit.size());
  auto first = take_until(rest, '-');
  return first ? content_length(*first) : std::nullopt;
}

std::optional<std::uint64_t> range_last(std::string_view content_range) {
  if (!content_range.starts_with(bytes_unit)) return std::nullopt;
  std::string_view rest = content_range.substr(bytes_unit.size());
  auto first_text = take_until(rest, '-');
  auto last_text = take_until(rest, '/');
  if (!first_text || !last_text) return std::nullopt;
  auto first = content_length(*first_text);
  auto last = content_length(*last_text);
  // Equal ends pass: "5-5" is a range of one byte.
  if (!first || !last || *first > *last) return std::nullopt;
  if (rest != "*" && !content_length(rest)) return std::nullopt;
  return last;
}

std::optional<std::uint64_t> complete_length(std::string_view content_range) {
  if (!content_range.starts_with(bytes_unit)) return std::nullopt;
  std::string_view rest = content_range.substr(bytes_unit.size());
  if (!take_until(rest, '/')) return std::nullopt;
  return content_length(rest);
}

bool declares_byte_ranges(std::string_view accept_ranges) { return accept_ranges == "bytes"; }

std::optional<std::string> media_type(std::string_view content_type) {
  auto type = text::parse_media_type(content_type);
  if (!type) return std::nullopt;
  return std::move(type->essence);
}

// delay-seconds is 1*DIGIT, the grammar of a Content-Length.
std::optional<std::uint64_t> retry_after_seconds(std::string_view retry_after) { return content_length(retry_after); }

std::string range_header(std::uint64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

}  // namespace quillmoor::http
