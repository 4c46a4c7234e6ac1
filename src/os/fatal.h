#pragma once
// The one way to stop the whole program when a run cannot go on.
#include <string_view>
#include <vector>

namespace quillmoor::os {

struct MadeDirectory;

// Flushes standard output, writes "words: cause" on standard error and ends the process with
// status 101 at once: nothing is unwound or cleaned up but the directories set below.
[[noreturn]] void fatal(std::string_view words, std::string_view cause);

// The directories a fatal stop takes back first, each when empty (remove_if_empty): those the run
// made ahead of need, which a stop is to leave no trace of. None with nullptr; `made` outlives the
// setting. Set on the run's thread, which alone makes the stops that can find it set.
void remove_on_fatal_stop(const std::vector<MadeDirectory>* made);

}  // namespace quillmoor::os
