#include "os/directory.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "os/descriptor.h"

namespace quillmoor::os {
namespace {

boost::system::error_code system_error(int error) { return {error, boost::system::generic_category()}; }

// The components of a relative path, empty ones and "." left out.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto end = std::min(path.find('/'), path.size());
    if (std::string_view part = path.substr(0, end); !part.empty() && part != ".") parts.emplace_back(part);
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return parts;
}

// The failure of a step of the walk at `name` in `dir`: a link there is named as the reason. A
// link is refused with ELOOP as the last component and ENOTDIR on the way (O_DIRECTORY finds no
// directory in the link itself).
PathError walk_failed(int dir, const std::string& name, const std::string& walked, int error) {
  struct stat status;
  if ((error == ELOOP || error == ENOTDIR) && ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
    return {system_error(ELOOP), Link{walked, std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0)}};
  }
  return {system_error(error)};
}

}  // namespace

long kernel_openat2(int dir, const char* path, open_how* how, std::size_t size) {
  return ::syscall(SYS_openat2, dir, path, how, size);
}

boost::system::result<Directory> Directory::open(const std::string& path, Openat2 openat2) {
  // O_PATH: the descriptor only anchors paths (and the confinement's rule); it reads nothing.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  return Directory(fd, openat2);
}

Directory::Directory(Directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), openat2_(other.openat2_) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    openat2_ = other.openat2_;
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

PathResult<int> Directory::open_beneath(std::string_view relative, int flags, mode_t mode) const {
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // A rename elsewhere in the tree while ".." is resolved makes the kernel answer EAGAIN rather
  // than risk a wrong answer; another try settles it.
  for (int tries = 0; tries < 8; ++tries) {
    fd = openat2_(fd_, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  if (fd >= 0) return static_cast<int>(fd);
  const int error = errno;
  if (error == ENOSYS) return open_by_walk(relative, flags, mode);
  PathError failed{system_error(error)};
  // The kernel refuses a link that leads out without naming it; the walk, which follows none,
  // finds the first link on the way.
  if (error == EXDEV || error == ELOOP) {
    if (auto walked = open_by_walk(relative, O_PATH, 0)) {
      ::close(*walked);
    } else if (walked.error().link) {
      failed.link = walked.error().link;
      failed.link->why = error == EXDEV ? Link::Why::leads_out : Link::Why::loops;
    }
  }
  return failed;
}

PathResult<int> Directory::open_by_walk(std::string_view relative, int flags, mode_t mode) const {
  const std::vector<std::string> parts = components(relative);
  Descriptor held;  // the directory reached so far, once it is not this one
  int at = fd_;
  std::string walked;  // the path so far, to name a link by
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (name == "..") return PathError{system_error(EXDEV)};  // never beneath, whatever follows
    walked += (walked.empty() ? "" : "/") + name;
    if (i + 1 == parts.size()) break;
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return walk_failed(at, name, walked, errno);
    held.reset(next);
    at = next;
  }
  const std::string last = parts.empty() ? "." : parts.back();
  const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return walk_failed(at, last, walked, errno);
  if ((flags & O_PATH) != 0) {
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing.
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
      ::close(fd);
      return walk_failed(at, last, walked, ELOOP);
    }
  }
  return fd;
}

PathResult<struct stat> Directory::status(std::string_view relative) const {
  // O_PATH touches nothing of the file: no open of a FIFO or a device takes place.
  auto opened = open_beneath(relative, O_PATH);
  if (!opened) return opened.error();
  struct stat status;
  const bool read = ::fstat(*opened, &status) == 0;
  const int error = errno;
  ::close(*opened);
  if (!read) return PathError{system_error(error)};
  return status;
}

PathResult<void> Directory::make_directories(std::string_view relative, std::vector<MadeDirectory>* made) const {
  Descriptor held;
  int at = fd_;
  std::string walked;
  for (const std::string& name : components(relative)) {
    // One component in a directory reached beneath this one: mkdirat follows no link at the name.
    if (::mkdirat(at, name.c_str(), 0777) == 0) {
      if (made != nullptr) {
        const int parent = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
        if (parent < 0) {
          const int error = errno;
          ::unlinkat(at, name.c_str(), AT_REMOVEDIR);  // what cannot be taken back later is not kept
          return PathError{system_error(error)};
        }
        made->push_back({Directory(parent, openat2_), name});
      }
    } else if (errno != EEXIST) {
      return PathError{system_error(errno)};
    }
    walked += (walked.empty() ? "" : "/") + name;
    auto next = open_beneath(walked, O_PATH | O_DIRECTORY);
    if (!next) return next.error();
    held.reset(*next);
    at = *next;
  }
  return {};
}

void remove_if_empty(const std::vector<MadeDirectory>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(it->parent.fd(), it->name.c_str(), AT_REMOVEDIR);
}

}  // namespace quillmoor::os
