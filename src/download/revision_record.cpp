/*
 * Turns validators into a small line-based text and back, and keeps that text in an extended
 * attribute of the file. Reads and writes both go through attribute_calls. A failed read, or text
 * that does not parse to its last byte, counts as no record. A write ends with the new text stored
 * or with an attempt to remove the old one.
 */
#include "download/revision_record.h"

#include <sys/xattr.h>

#include <charconv>

namespace quillmoor::download {
namespace {

// Larger values are never written, so one read of this size always takes a whole record.
constexpr std::size_t record_limit = 4096;

std::optional<Validators> read_value(ssize_t got, const char* buffer) {
  if (got < 0) return std::nullopt;
  return read_record_text(std::string_view(buffer, static_cast<std::size_t>(got)));
}

}  // namespace

AttributeCalls attribute_calls{::getxattr, ::fgetxattr, ::fsetxattr, ::fremovexattr};

std::optional<std::string> record_text(const Validators& validators) {
  std::string text = "size=" + std::to_string(validators.size) + "\n";
  for (const auto& [key, value] : {std::pair{"etag=", &validators.etag},
                                   std::pair{"last-modified=", &validators.last_modified}}) {
    if (!*value) continue;
    // read_record_text ends a value at the first line feed, so the rest would be taken for another
    // line; the whole record is given up instead.
    if ((*value)->find('\n') != std::string::npos) return std::nullopt;
    text += key + **value + "\n";
  }
  if (text.size() > record_limit) return std::nullopt;
  return text;
}

std::optional<Validators> read_record_text(std::string_view text) {
  // One "key=value" line each, in the order they are written; anything else is no record.
  auto line = [&](std::string_view key) -> std::optional<std::string_view> {
    // A key that does not match leaves the text untouched, so the next optional key is tried at
    // the same place.
    if (!text.starts_with(key)) return std::nullopt;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    return value;
  };
  Validators validators;
  auto size = line("size=");
  if (!size) return std::nullopt;
  auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), validators.size);
  // from_chars stops at the first non-digit: "12x" yields 12 with `end` before the x, and is
  // refused, as is a number too large for 64 bits.
  if (size->empty() || error != std::errc() || end != size->data() + size->size()) return std::nullopt;
  if (auto etag = line("etag=")) validators.etag = std::string(*etag);
  if (auto modified = line("last-modified=")) validators.last_modified = std::string(*modified);
  if (!text.empty()) return std::nullopt;
  return validators;
}

std::optional<Validators> read_revision_record(const std::string& path) {
  char buffer[record_limit];
  return read_value(attribute_calls.get(path.c_str(), revision_attribute, buffer, sizeof buffer), buffer);
}

std::optional<Validators> read_revision_record(int fd) {
  char buffer[record_limit];
  return read_value(attribute_calls.fget(fd, revision_attribute, buffer, sizeof buffer), buffer);
}

void write_revision_record(int fd, const Validators& validators) {
  auto text = record_text(validators);
  // Flags of 0 create the attribute or replace an existing one.
  if (text && attribute_calls.fset(fd, revision_attribute, text->data(), text->size(), 0) == 0) return;
  attribute_calls.fremove(fd, revision_attribute);
}

}  // namespace quillmoor::download
