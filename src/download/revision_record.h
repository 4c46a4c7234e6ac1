#pragma once
// The revision a local file's bytes came from, kept beside them as an extended attribute of the
// file (or, where its file system refuses one, in the record file: records.h), so that a later run
// can tell whether those bytes belong to the revision the hub now serves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "os/attributes.h"

namespace quillmoor::download {

// The validator fields of an answer head (ETag, Last-Modified), as the bytes the hub sent: RFC 9110
// allows obs-text (bytes 0x80-0xFF) in an entity tag. None only where the field is absent.
struct ValidatorFields {
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  friend bool operator==(const ValidatorFields&, const ValidatorFields&) = default;
};

// One validator value as it is compared and kept: the bytes the hub sent, or, for a value that is
// not text (obs-text or control bytes), or too long for a record, the SHA-256 of them in
// lower-case hex.
struct KeptValue {
  std::string text;
  bool digest = false;
  friend bool operator==(const KeptValue&, const KeptValue&) = default;
};

// Longest value kept as it is.
inline constexpr std::size_t kept_value_limit = 256;

// The form in which `value` is compared and kept.
KeptValue kept_value(std::string_view value);

// What tells one revision of the remote file from another: its size and, when the hub gives
// them, its ETag and Last-Modified values.
struct Revision {
  // None only while nothing has stated it: a probe without a length, or a whole answer of
  // undeclared length before its end.
  std::optional<std::uint64_t> size{};
  std::optional<KeptValue> etag{};
  std::optional<KeptValue> last_modified{};
  friend bool operator==(const Revision&, const Revision&) = default;
};

// The revision of that size that the validator fields an answer sent name.
Revision revision_of(std::optional<std::uint64_t> size, const ValidatorFields& sent);

// One of the facts a revision is told by.
enum class RevisionFact { size, etag, last_modified };

// The fact that shows two revisions to be two: two sizes that differ; or two ETags that differ;
// or, with no ETag on either side, two Last-Modified values that differ. None when nothing does.
std::optional<RevisionFact> what_differs(const Revision& one, const Revision& other);

// Whether the two are two revisions of the file.
inline bool another_revision(const Revision& one, const Revision& other) { return what_differs(one, other).has_value(); }

// What a local file tells of the revision its bytes came from.
struct Record {
  enum class Kind {
    none,        // no attribute: another program wrote the file, or its file system keeps none
    unreadable,  // an attribute of the record's name that is no record: the revision is unknown
    kept,        // the record, read
  };
  Kind kind = Kind::none;
  Revision revision{};  // Kind::kept
  friend bool operator==(const Record&, const Record&) = default;
};

// The record of `revision`, as read back.
inline Record kept_record(const Revision& revision) { return {Record::Kind::kept, revision}; }

// The attribute's name; the user namespace is the one an ordinary user may write.
inline constexpr const char* revision_attribute = "user.quillmoor.validators";

// The attribute's value: "size=N\n" once the size is known, then a line for each validator the hub
// gave: "etag=V\n" and "last-modified=V\n", or "etag-sha256=H\n" and "last-modified-sha256=H\n"
// for digests.
std::string record_text(const Revision& revision);
// The same, appended to `text`.
void append_record_text(std::string& text, const Revision& revision);

// The revision a value of the attribute holds; none for anything that is not such a value, and for
// one that tells nothing (no line at all).
std::optional<Revision> read_record_text(std::string_view text);

// The record kept as the attribute of the file open as `fd`, read through `calls`. Kind::none only
// when there is no such attribute, or no user attributes on its file system.
Record read_revision_record(int fd, const os::AttributeCalls& calls = os::system_attributes);

// Records `revision` as the attribute of the file open as `fd`; the system's error where the file
// system refuses it (ENOTSUP where it keeps no user attributes).
boost::system::result<void> write_revision_attribute(int fd, const Revision& revision,
                                                     const os::AttributeCalls& calls = os::system_attributes);

// Removes the attribute, so that it never speaks for other bytes; done also where there is none.
boost::system::result<void> remove_revision_attribute(int fd, const os::AttributeCalls& calls = os::system_attributes);

}  // namespace quillmoor::download
