#pragma once
// Extended-attribute calls that fail, handed to the record's readers and writers in place of the
// system's: a file system that keeps no user attributes, or one whose reads go wrong.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "os/attributes.h"

namespace quillmoor::testing {

// Every call fails with `error`; ENOTSUP is a file system without user attributes.
template <int error>
inline constexpr os::AttributeCalls failing_attributes{
    [](int, const char*, void*, std::size_t) -> ssize_t { return errno = error, -1; },
    [](int, const char*, const void*, std::size_t) { return errno = error, -1; },
    [](int, const char*) { return errno = error, -1; },
};

}  // namespace quillmoor::testing
