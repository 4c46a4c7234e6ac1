#include "os/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace quillmoor::os {

bool lock_for_writing(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

}  // namespace quillmoor::os
