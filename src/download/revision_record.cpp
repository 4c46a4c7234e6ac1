#include "download/revision_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "download/digest.h"
#include "os/descriptor.h"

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

std::optional<Validator> validator_from(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return validator_of(*value);
}

Record read_value(ssize_t got, const char* buffer) {
  if (got < 0) {
    // Only a file without the attribute, or without a place for one, is unrecorded; anything
    // else (a value too large to be a record, a read error) leaves its revision unknown.
    return {os::attribute_absent(errno) ? Record::Kind::none : Record::Kind::unreadable};
  }
  auto validators = read_record_text(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!validators) return {Record::Kind::unreadable};
  return kept_record(*validators);
}

}  // namespace

Validator validator_of(std::string_view value) {
  // A digest keeps every record within a size every file system takes (ext4 refuses values of
  // about 4 KiB) and every value on one line.
  if (value.size() <= validator_limit && value.find('\n') == std::string_view::npos)
    return {std::string(value)};
  return {sha256_hex(value), true};
}

Validators validators_of(std::uint64_t size, const std::optional<std::string>& etag,
                         const std::optional<std::string>& last_modified) {
  return {size, validator_from(etag), validator_from(last_modified)};
}

bool another_revision(const Validators& one, const Validators& other) {
  // Weights are often republished at the same size, so the size alone proves nothing. An ETag
  // decides when both sides have one; Last-Modified only without any, since the machines of one
  // server farm disagree on it more often.
  if (one.size != other.size) return true;
  if (one.etag && other.etag) return *one.etag != *other.etag;
  if (!one.etag && !other.etag && one.last_modified && other.last_modified)
    return *one.last_modified != *other.last_modified;
  return false;
}

std::string record_text(const Validators& validators) {
  std::string text = "size=" + std::to_string(validators.size) + "\n";
  for (const auto& [key, value] : {std::pair{"etag", &validators.etag},
                                   std::pair{"last-modified", &validators.last_modified}}) {
    if (!*value) continue;
    text += std::string(key) + ((*value)->digest ? "-sha256=" : "=") + (*value)->text + "\n";
  }
  return text;
}

std::optional<Validators> read_record_text(std::string_view text) {
  // One "key=value" line each, in the order they are written; anything else is no record.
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
  auto validator = [&](const std::string& key) -> std::optional<std::optional<Validator>> {
    if (auto value = line(key + "=")) return validator_of(*value);
    if (auto digest = line(key + "-sha256=")) {
      if (!is_digest(*digest)) return std::nullopt;
      return Validator{std::string(*digest), true};
    }
    return std::optional<Validator>();
  };
  Validators validators;
  auto size = line("size=");
  if (!size) return std::nullopt;
  auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), validators.size);
  if (size->empty() || error != std::errc() || end != size->data() + size->size()) return std::nullopt;
  auto etag = validator("etag");
  if (!etag) return std::nullopt;
  validators.etag = *etag;
  auto modified = validator("last-modified");
  if (!modified) return std::nullopt;
  validators.last_modified = *modified;
  if (!text.empty()) return std::nullopt;
  return validators;
}

Record read_revision_record(const os::Directory& dir, std::string_view relative, const os::AttributeCalls& calls) {
  // The status first: a FIFO or a device is never opened, and has no record of a download.
  auto status = dir.status(relative);
  if (!status || !S_ISREG(status->st_mode)) return {};
  auto fd = os::open_regular_file(dir, relative, O_RDONLY);
  if (!fd) return {os::attribute_absent(fd.error().error.value()) ? Record::Kind::none : Record::Kind::unreadable};
  Record record = read_revision_record(*fd, calls);
  ::close(*fd);
  return record;
}

Record read_revision_record(int fd, const os::AttributeCalls& calls) {
  char buffer[record_limit];
  return read_value(calls.fget(fd, revision_attribute, buffer, sizeof buffer), buffer);
}

void write_revision_record(int fd, const Validators& validators, const os::AttributeCalls& calls) {
  const std::string text = record_text(validators);
  if (calls.fset(fd, revision_attribute, text.data(), text.size()) == 0) return;
  calls.fremove(fd, revision_attribute);
}

}  // namespace quillmoor::download
