#pragma once
// Where a listed file lives on disk, and how much of it is there already.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::download {

// The local path of the file at `url_path`, computed only: `save_dir` joined with the path less
// its first two segments, never percent-decoded. None when the path names no file beneath
// `save_dir` (fewer than three pieces, or a "." or ".." piece).
std::optional<std::string> local_path_for(std::string_view save_dir, std::string_view url_path);

// The local path of the file at `url_path`: `save_dir` joined with the path less its first two
// segments, never percent-decoded; its parent directory is created when missing (a parent that
// cannot be made shows when the file is opened). None when the path names no file beneath
// `save_dir` (fewer than three pieces, or a "." or ".." piece).
std::optional<std::string> mkdir(std::string_view save_dir, std::string_view url_path);

// -1 when the local file holds exactly `remote_size` bytes, else its length (0 when absent,
// unreadable or not a regular file). Reads the status only: never opens the file.
std::int64_t check_file(const std::string& local_path, std::uint64_t remote_size);

}  // namespace quillmoor::download
