#include "download/revision_record.h"

#include <cerrno>
#include <charconv>

#include "download/digest.h"
#include "os/descriptor.h"
#include "text/ascii.h"

namespace quillmoor::download {
namespace {

// Records of earlier versions, which kept long values whole, are at most this long; so is any
// record written now, whatever the hub sends. A larger attribute is no record.
constexpr std::size_t record_limit = 4096;

constexpr std::size_t digest_hex_length = 64;

bool is_digest(std::string_view text) {
  return text.size() == digest_hex_length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<KeptValue> kept_from(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return kept_value(*value);
}

Record read_value(ssize_t got, const char* buffer) {
  if (got < 0) {
    // Only a file without the attribute, or without a place for one, is unrecorded; anything
    // else (a value too large to be a record, a read error) leaves its revision unknown.
    return {os::attribute_absent(errno) ? Record::Kind::none : Record::Kind::unreadable};
  }
  auto revision = read_record_text(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!revision) return {Record::Kind::unreadable};
  return kept_record(*revision);
}

}  // namespace

KeptValue kept_value(std::string_view value) {
  // A digest keeps every record within a size every file system takes (ext4 refuses values of
  // about 4 KiB), on one line per value, and in text: bytes outside it are compared all the same.
  if (value.size() <= kept_value_limit && text::is_field_text(value)) return {std::string(value)};
  return {sha256_hex(value), true};
}

Revision revision_of(std::optional<std::uint64_t> size, const ValidatorFields& sent) {
  return {size, kept_from(sent.etag), kept_from(sent.last_modified)};
}

std::optional<RevisionFact> what_differs(const Revision& one, const Revision& other) {
  // Weights are often republished at the same size, so the size alone proves nothing. An ETag
  // decides when both sides have one; Last-Modified only without any, since the machines of one
  // server farm disagree on it more often. A size not yet stated tells nothing.
  if (one.size && other.size && *one.size != *other.size) return RevisionFact::size;
  if (one.etag && other.etag) {
    if (*one.etag != *other.etag) return RevisionFact::etag;
    return std::nullopt;
  }
  if (!one.etag && !other.etag && one.last_modified && other.last_modified &&
      *one.last_modified != *other.last_modified)
    return RevisionFact::last_modified;
  return std::nullopt;
}

std::string record_text(const Revision& revision) {
  std::string text;
  append_record_text(text, revision);
  return text;
}

void append_record_text(std::string& text, const Revision& revision) {
  if (revision.size) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, *revision.size).ptr;
    text.append("size=").append(digits, end).append("\n");
  }
  for (const auto& [key, value] : {std::pair{"etag", &revision.etag},
                                   std::pair{"last-modified", &revision.last_modified}}) {
    if (!*value) continue;
    text.append(key).append((*value)->digest ? "-sha256=" : "=").append((*value)->text).append("\n");
  }
}

std::optional<Revision> read_record_text(std::string_view text) {
  // One "key=value" line each, in the order they are written; anything else is no record, and
  // neither is a value without a line: it would tell nothing of the bytes.
  if (text.empty()) return std::nullopt;
  auto line = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!text.starts_with(key)) return std::nullopt;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    return value;
  };
  // A value as it was kept, or its digest; a value kept whole by an earlier version, however long,
  // is compared in the form it would be kept in now.
  auto kept = [&](const std::string& key) -> std::optional<std::optional<KeptValue>> {
    if (auto value = line(key + "=")) return kept_value(*value);
    if (auto digest = line(key + "-sha256=")) {
      if (!is_digest(*digest)) return std::nullopt;
      return KeptValue{std::string(*digest), true};
    }
    return std::optional<KeptValue>();
  };
  Revision revision;
  if (auto size = line("size=")) {
    revision.size = text::decimal_number(*size);
    if (!revision.size) return std::nullopt;
  }
  auto etag = kept("etag");
  if (!etag) return std::nullopt;
  revision.etag = *etag;
  auto modified = kept("last-modified");
  if (!modified) return std::nullopt;
  revision.last_modified = *modified;
  if (!text.empty()) return std::nullopt;
  return revision;
}

Record read_revision_record(int fd, const os::AttributeCalls& calls) {
  char buffer[record_limit];
  return read_value(calls.fget(fd, revision_attribute, buffer, sizeof buffer), buffer);
}

boost::system::result<void> write_revision_attribute(int fd, const Revision& revision,
                                                     const os::AttributeCalls& calls) {
  const std::string text = record_text(revision);
  if (calls.fset(fd, revision_attribute, text.data(), text.size()) == 0) return {};
  return os::last_error();
}

boost::system::result<void> remove_revision_attribute(int fd, const os::AttributeCalls& calls) {
  if (calls.fremove(fd, revision_attribute) == 0 || os::attribute_absent(errno)) return {};
  return os::last_error();
}

}  // namespace quillmoor::download
