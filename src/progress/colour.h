#pragma once
#include <functional>

namespace quillmoor::progress {

// The colour rule: standard output a terminal, NO_COLOR absent (even empty counts as set), TERM set
// and not "dumb", CLICOLOR not "0"; or CLICOLOR_FORCE set and not "0". `env` returns null when unset.
bool colour_wanted(bool stdout_is_terminal, const std::function<const char*(const char*)>& env);

}  // namespace quillmoor::progress
