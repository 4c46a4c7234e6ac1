#pragma once
// Bytes from the kernel's random source, for names nobody can guess in advance.
#include <span>

namespace quillmoor::os {

// Fills `bytes`; false when the source gave fewer (the caller has a fallback).
bool random_bytes(std::span<unsigned char> bytes);

}  // namespace quillmoor::os
