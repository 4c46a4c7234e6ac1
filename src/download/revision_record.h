#pragma once
// The probe's validators kept beside the bytes of a local file, as an extended attribute of the
// file, so that a later run can tell whether those bytes belong to the revision the hub now serves.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "download/placement.h"

namespace quillmoor::download {

// The attribute's name; the user namespace is the one an ordinary user may write.
inline constexpr const char* revision_attribute = "user.quillmoor.validators";

// The attribute's value: "size=N\n", then "etag=V\n" and "last-modified=V\n" for the values the
// probe gave. None when the validators cannot be kept (a line feed in a value, or too long).
std::optional<std::string> record_text(const Validators& validators);

// The validators a value of the attribute holds; none for anything that is not such a value.
std::optional<Validators> read_record_text(std::string_view text);

// The extended-attribute calls the records go through, so that tests can stand in a file system
// that keeps no user attributes.
struct AttributeCalls {
  ssize_t (*get)(const char* path, const char* name, void* value, std::size_t size);
  ssize_t (*fget)(int fd, const char* name, void* value, std::size_t size);
  int (*fset)(int fd, const char* name, const void* value, std::size_t size, int flags);
  int (*fremove)(int fd, const char* name);
};
extern AttributeCalls attribute_calls;

// The record of the file at `path` (links followed), or of the file open as `fd`. None when there
// is none, or when the file system keeps no such attributes: the file then counts as unrecorded.
std::optional<Validators> read_revision_record(const std::string& path);
std::optional<Validators> read_revision_record(int fd);

// Records `validators` for the file open as `fd`. Where that cannot be done, an older record is
// removed, so that it never speaks for bytes of another revision; nothing is reported.
void write_revision_record(int fd, const Validators& validators);

}  // namespace quillmoor::download
