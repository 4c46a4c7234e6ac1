#include "os/random.h"

#include <sys/random.h>

namespace quillmoor::os {

// One getrandom call, without flags; -1 or a short count gives false.
bool random_bytes(std::span<unsigned char> bytes) {
  return ::getrandom(bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

}  // namespace quillmoor::os
