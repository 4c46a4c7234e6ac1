#pragma once
// The one way to stop the whole program when a run cannot go on.
#include <string_view>

namespace quillmoor::os {

// Flushes standard output, writes "words: cause" on standard error and ends the process with
// status 101 at once: nothing is unwound or cleaned up.
[[noreturn]] void fatal(std::string_view words, std::string_view cause);

}  // namespace quillmoor::os
