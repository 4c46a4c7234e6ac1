#include "os/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmoor::os {
boost::system::error_code last_error() { return boost::system::error_code(errno, boost::system::generic_category()); }

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Without O_NONBLOCK the open of a FIFO waits for a writer or reader for ever; O_NOCTTY keeps a
// terminal standing at the path from becoming the process's own.
constexpr int open_flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// `fd` when it is a regular file, made blocking again; closed otherwise, with the reason.
boost::system::result<int> regular_only(int fd) {
  // Closed on every way out but success, keeping the errno of the failure.
  auto fail = [fd](boost::system::error_code error) {
    ::close(fd);
    return error;
  };
  struct stat status;
  if (::fstat(fd, &status) != 0) return fail(last_error());
  if (!S_ISREG(status.st_mode)) return fail(boost::system::errc::make_error_code(not_regular_file));
  // Regular files never block; the flag is dropped so that reads and writes behave as ordinary ones.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) return fail(last_error());
  return fd;
}

}  // namespace

boost::system::result<int> open_regular_file(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | open_flags, 0666);
  if (fd < 0) return last_error();
  return regular_only(fd);
}

PathResult<int> open_regular_file(const Directory& dir, std::string_view relative, int flags) {
  auto fd = dir.open_beneath(relative, flags | open_flags);
  if (!fd) return fd.error();
  auto regular = regular_only(*fd);
  if (!regular) return PathError{regular.error()};
  return *regular;
}

boost::system::result<void> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return boost::system::errc::make_error_code(boost::system::errc::io_error);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

boost::system::result<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace quillmoor::os
