#pragma once
// A directory held open by descriptor, and paths resolved beneath it by the kernel: a symbolic link
// on the way is followed only while it stays beneath the directory (openat2 with RESOLVE_BENEATH);
// an absolute link, or one or a ".." that would lead out of it, is refused. Where the kernel has no
// openat2, the components are walked one by one and every link is refused.
#include <sys/stat.h>
#include <sys/types.h>

#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct open_how;

namespace quillmoor::os {

// openat2(2) as the kernel offers it; a test hands one that answers ENOSYS, as kernels before 5.6
// and some system-call filters do.
using Openat2 = long (*)(int dir, const char* path, open_how* how, std::size_t size);
long kernel_openat2(int dir, const char* path, open_how* how, std::size_t size);

// A symbolic link met beneath the directory and not followed, and why.
struct Link {
  enum class Why {
    leads_out,     // absolute, or its ".." climbs out of the directory
    loops,         // too many links on the way
    not_followed,  // the kernel cannot resolve beneath the directory: no link is followed
  };
  std::string path;    // the link's own path, relative to the directory
  std::string target;  // what it points to
  Why why = Why::not_followed;
  friend bool operator==(const Link&, const Link&) = default;
};

// Why a path beneath the directory cannot be used: the system's error, and the link that is the
// reason when one is.
struct PathError {
  boost::system::error_code error;
  std::optional<Link> link{};
  friend bool operator==(const PathError&, const PathError&) = default;
};

template <class T>
using PathResult = boost::system::result<T, PathError>;

struct MadeDirectory;

class Directory {
 public:
  // The directory at `path`, links followed: whoever named it chose where it is.
  static boost::system::result<Directory> open(const std::string& path, Openat2 openat2 = kernel_openat2);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  ~Directory();

  int fd() const { return fd_; }

  // Opens `relative` (the directory itself when empty) with `flags`, close-on-exec always; `mode`
  // for a file it creates. Gives the descriptor.
  PathResult<int> open_beneath(std::string_view relative, int flags, mode_t mode = 0666) const;

  // The status of what `relative` names, read without opening it for reading or writing, so that
  // neither a FIFO nor a device notices.
  PathResult<struct stat> status(std::string_view relative) const;

  // Creates `relative` and every missing directory above it beneath this one, top down, with the
  // system's default permissions (0777 less the umask). An existing object of any kind at a
  // component is left as it is; the first failure ends it. Each directory it makes is added to
  // `made` when given, also when a later one fails.
  PathResult<void> make_directories(std::string_view relative, std::vector<MadeDirectory>* made = nullptr) const;

 private:
  Directory(int fd, Openat2 openat2) : fd_(fd), openat2_(openat2) {}
  PathResult<int> open_by_walk(std::string_view relative, int flags, mode_t mode) const;

  int fd_ = -1;
  Openat2 openat2_ = kernel_openat2;
};

// A directory that make_directories made: its parent, held open, and its name there, so that it is
// taken back where it was made, whatever has been renamed or linked above it since.
struct MadeDirectory {
  Directory parent;
  std::string name;
};

// Removes each of `made` that is empty, the last made first, so that one made inside another goes
// before it. One that is not empty, or gone, stays as it is.
void remove_if_empty(const std::vector<MadeDirectory>& made);

}  // namespace quillmoor::os
