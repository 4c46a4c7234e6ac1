#include "download/local_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace quillmoor::download {
namespace {

// The path without its last component. Components are separated by one or more "/"; a trailing
// "/" forms none, and a "." counts only as the first component. A path of one component has an
// empty parent.
std::string_view parent_of(std::string_view path) {
  std::vector<std::size_t> ends;  // where each component ends
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    ends.push_back(1);  // the root
    i = 1;
  }
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    bool leading_dot = piece == "." && i == 0;
    if (!piece.empty() && (piece != "." || leading_dot)) ends.push_back(end);
    i = end + 1;
  }
  if (ends.size() < 2) return {};
  return path.substr(0, ends[ends.size() - 2]);
}

}  // namespace

std::string path_beneath(std::string_view save_dir, std::string_view relative) {
  std::string text(save_dir);
  if (!text.empty() && text.back() != '/') text += '/';
  return text += relative;
}

std::optional<LocalPath> local_path_for(std::string_view save_dir, std::string_view url_path) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0;;) {
    std::size_t end = url_path.find('/', i);
    if (end == std::string_view::npos) {
      pieces.push_back(url_path.substr(i));
      break;
    }
    pieces.push_back(url_path.substr(i, end - i));
    i = end + 1;
  }
  if (pieces.size() < 3) return std::nullopt;  // no place for the file at all

  // The empty piece before the leading "/" and the first two segments (the repository's owner
  // and name) are dropped; what follows keeps its own sub-directories.
  std::string_view relative;
  if (pieces.size() > 3) relative = url_path.substr(pieces[3].data() - url_path.data());
  // A "." or ".." piece could lead outside the save directory. Parsed URL paths never hold one,
  // so such a path is refused outright.
  for (std::size_t k = 3; k < pieces.size(); ++k)
    if (pieces[k] == "." || pieces[k] == "..") return std::nullopt;

  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);

  return LocalPath{path_beneath(save_dir, relative), std::string(relative)};
}

boost::system::result<bool, os::Link> mkdir(const os::Directory& save, const LocalPath& local) {
  // The file itself first: where it is there, so is its parent; and a link at its place, or on its
  // way, that is not followed leaves it no place, so that nothing need be asked for it.
  auto file = save.status(local.relative);
  if (file) return true;
  if (file.error().link) return *file.error().link;
  const bool absent = file.error().error == boost::system::errc::no_such_file_or_directory;
  const std::string_view parent = parent_of(local.relative);
  if (parent.empty() || save.status(parent)) return !absent;
  // Top-down with the default permissions. A parent that cannot be made is not reported here:
  // the file's open then fails, like any other obstacle in its way; only a link is, since no
  // request can make it a place for the file.
  if (auto made = save.make_directories(parent); !made && made.error().link) return *made.error().link;
  return !absent;
}

std::int64_t check_file(const os::Directory& save, const LocalPath& local, std::uint64_t remote_size) {
  return check_file(save.status(local.relative), remote_size);
}

std::int64_t check_file(const os::PathResult<struct stat>& found, std::uint64_t remote_size) {
  if (!found) return 0;
  const struct stat& status = *found;
  // The size of a directory, a FIFO or a device says nothing about a file: none may pass for a
  // complete copy. The open that follows refuses them.
  if (!S_ISREG(status.st_mode)) return 0;
  auto size = static_cast<std::uint64_t>(status.st_size);
  if (size == remote_size) return -1;
  return static_cast<std::int64_t>(size);
}

}  // namespace quillmoor::download
