#pragma once
// Where a listed file lives on disk, and how much of it is there already.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/directory.h"

namespace quillmoor::download {

// A listed file's place: the path the user is shown, and the same place beneath the save
// directory, where every operation on the file is resolved.
struct LocalPath {
  std::string text;      // the save directory's text joined with the relative part
  std::string relative;  // beneath the save directory; empty for the save directory itself
  friend bool operator==(const LocalPath&, const LocalPath&) = default;
};

// `relative` beneath the save directory `save_dir` as the user is shown it: joined with one "/"
// unless `save_dir` is empty or ends with one.
std::string path_beneath(std::string_view save_dir, std::string_view relative);

// The local path of the file at `url_path`, computed only: `save_dir` joined with the path less
// its first two segments, never percent-decoded. None when the path names no file beneath
// `save_dir` (fewer than three pieces, or a "." or ".." piece).
std::optional<LocalPath> local_path_for(std::string_view save_dir, std::string_view url_path);

// Creates the parent directory of `local` beneath the save directory `save` when it is missing (a
// parent that cannot be made shows when the file is opened). Gives false when nothing is at the
// file's own path, true when something is or that cannot be told. Fails only when a symbolic link
// on the file's way is refused, giving that link: no request can make a place for the file there.
boost::system::result<bool, os::Link> mkdir(const os::Directory& save, const LocalPath& local);

// -1 when the local file holds exactly `remote_size` bytes, else its length (0 when absent,
// unreadable, not a regular file or out of reach beneath `save`). Reads the status only: never
// opens the file.
std::int64_t check_file(const os::Directory& save, const LocalPath& local, std::uint64_t remote_size);
// The same from the file's status as already read.
std::int64_t check_file(const os::PathResult<struct stat>& found, std::uint64_t remote_size);

}  // namespace quillmoor::download
