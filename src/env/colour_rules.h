#pragma once
// The program's two colour rules, side by side: they differ on purpose and each has its own user.
#include "env/environment.h"

namespace quillmoor::env {

// Help and usage-error text on a stream: styled when the stream is a terminal, NO_COLOR is unset
// or empty, CLICOLOR is not "0", and TERM is set and not "dumb", or CLICOLOR or CI is set; or
// whenever CLICOLOR_FORCE is set and not "0".
bool use_help_styling(bool stream_is_terminal, const Environment& environment);

// The progress bar: coloured when standard output (not the line's own standard error) is a
// terminal, NO_COLOR is absent (even empty counts as set), TERM is set and not "dumb" and CLICOLOR
// is not "0"; or whenever CLICOLOR_FORCE is set and not "0".
bool use_progress_colour(bool stdout_is_terminal, const Environment& environment);

}  // namespace quillmoor::env
