#pragma once
// Files by descriptor: the one opener of the files the program reads or writes in place, the one
// write that takes a whole piece however the kernel splits it, and errno as an error code.
#include <boost/system/result.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "os/directory.h"

namespace quillmoor::os {

// The error a failed system call left in errno.
boost::system::error_code last_error();

// A descriptor held by its owner alone: closed on every way out, or replaced as a walk goes on.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  // Closes the one held, if any, and holds `fd` (none: -1) instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The error of opening something that is not a regular file.
inline constexpr boost::system::errc::errc_t not_regular_file = boost::system::errc::not_supported;

// Opens `path` with `flags` (close-on-exec, never a controlling terminal) without waiting, and
// keeps it only when it is a regular file: a FIFO at the path would hold the run for ever, a
// device would swallow the bytes. Other errors are the system's.
boost::system::result<int> open_regular_file(const std::string& path, int flags);
// The same for `relative` beneath `dir`, resolved there as Directory::open_beneath resolves it.
PathResult<int> open_regular_file(const Directory& dir, std::string_view relative, int flags);

// Writes all of `bytes` to `fd`, going on after an interrupted or partial write; the system's
// error otherwise, and an I/O error for a write that takes nothing (it gives no reason itself).
boost::system::result<void> write_all(int fd, std::span<const std::byte> bytes);
boost::system::result<void> write_all(int fd, std::string_view bytes);

}  // namespace quillmoor::os
