/*
 * Backs the attribute table with Linux's descriptor-based xattr calls and classifies failed reads.
 */
#include "os/attributes.h"

#include <sys/xattr.h>

#include <cerrno>

namespace quillmoor::os {
namespace {

int set_or_replace(int fd, const char* name, const void* value, std::size_t size) {
  // Flags 0 accepts both new and existing names.
  return ::fsetxattr(fd, name, value, size, 0);
}

}  // namespace

const AttributeCalls system_attributes{::fgetxattr, set_or_replace, ::fremovexattr};

bool attribute_absent(int error) {
  // ERANGE, from too small a buffer, gives false.
  return error == ENODATA || error == ENOTSUP || error == ENOENT || error == ENOTDIR;
}

}  // namespace quillmoor::os
