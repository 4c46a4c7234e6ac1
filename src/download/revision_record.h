#pragma once
// The revision a local file's bytes came from, kept beside them as an extended attribute of the
// file, so that a later run can tell whether those bytes belong to the revision the hub now serves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/attributes.h"
#include "os/directory.h"

namespace quillmoor::download {

// One validator (an ETag or a Last-Modified value) as it is compared and kept: the value itself,
// or, for one too long for a record or holding a line feed, the SHA-256 of it in lower-case hex.
struct Validator {
  std::string text;
  bool digest = false;
  friend bool operator==(const Validator&, const Validator&) = default;
};

// Longest value kept as it is.
inline constexpr std::size_t validator_limit = 256;

// The form in which `value` is compared and kept.
Validator validator_of(std::string_view value);

// What tells one revision of the remote file from another: its size and, when the hub gives
// them, its ETag and Last-Modified values.
struct Validators {
  std::uint64_t size = 0;
  std::optional<Validator> etag{};
  std::optional<Validator> last_modified{};
  friend bool operator==(const Validators&, const Validators&) = default;
};

// Validators from a size and the values an answer sent.
Validators validators_of(std::uint64_t size, const std::optional<std::string>& etag,
                         const std::optional<std::string>& last_modified);

// Whether two sets of validators describe two revisions of the file: another size; or two ETags
// that differ; or, with no ETag on either side, two Last-Modified values that differ.
bool another_revision(const Validators& one, const Validators& other);

// What a local file tells of the revision its bytes came from.
struct Record {
  enum class Kind {
    none,        // no attribute: another program wrote the file, or its file system keeps none
    unreadable,  // an attribute of the record's name that is no record: the revision is unknown
    kept,        // the record, read
  };
  Kind kind = Kind::none;
  Validators validators{};  // Kind::kept
  friend bool operator==(const Record&, const Record&) = default;
};

// The record of `validators`, as read back.
inline Record kept_record(const Validators& validators) { return {Record::Kind::kept, validators}; }

// The attribute's name; the user namespace is the one an ordinary user may write.
inline constexpr const char* revision_attribute = "user.quillmoor.validators";

// The attribute's value: "size=N\n", then a line for each validator the hub gave: "etag=V\n" and
// "last-modified=V\n", or "etag-sha256=H\n" and "last-modified-sha256=H\n" for digests.
std::string record_text(const Validators& validators);

// The validators a value of the attribute holds; none for anything that is not such a value.
std::optional<Validators> read_record_text(std::string_view text);

// The record of the file at `relative` beneath `dir` (a regular file, opened only to read its
// attribute), or of the file open as `fd`, read through `calls`. Kind::none only when there is no
// such attribute, no such regular file, or no user attributes on its file system.
Record read_revision_record(const os::Directory& dir, std::string_view relative,
                            const os::AttributeCalls& calls = os::system_attributes);
Record read_revision_record(int fd, const os::AttributeCalls& calls = os::system_attributes);

// Records `validators` for the file open as `fd`. Where that cannot be done, an older record is
// removed, so that it never speaks for bytes of another revision; nothing is reported.
void write_revision_record(int fd, const Validators& validators,
                           const os::AttributeCalls& calls = os::system_attributes);

}  // namespace quillmoor::download
