/*
 * Takes an exclusive flock on an open file, in a single try or by repeating that try until a
 * deadline.
 */
#include "os/file_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace quillmoor::os {

bool lock_for_writing(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

bool lock_within(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock_for_writing(fd)) {
    // Checked only after a failed try, so a zero wait still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quillmoor::os
