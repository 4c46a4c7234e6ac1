#pragma once
// Extended attributes of files, through a table of calls that a test can replace (a file system
// that keeps none), in the one form the program uses on every system.
#include <sys/types.h>

#include <cstddef>

namespace quillmoor::os {

// Each call gives what the system's does: a length or 0, or -1 with errno set.
struct AttributeCalls {
  // The value of `name` of the file open as `fd`, into `value` of `size` bytes.
  ssize_t (*fget)(int fd, const char* name, void* value, std::size_t size);
  // Creates or replaces the attribute.
  int (*fset)(int fd, const char* name, const void* value, std::size_t size);
  int (*fremove)(int fd, const char* name);
};

// The system's calls.
extern const AttributeCalls system_attributes;

// Whether the errno of a failed get means there is nothing to read, rather than a value that
// could not be read: no attribute of that name, no such file, or a file system that keeps none.
bool attribute_absent(int error);

}  // namespace quillmoor::os
