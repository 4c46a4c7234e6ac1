#pragma once
// The signals that end the process by default, as the program's one set of handlers catches them:
// a file that must not outlive an interrupted run is removed first.
#include <string>

namespace quillmoor::os {

// Every catchable signal whose default action ends the process (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM; those the user had ignored stay ignored) removes the file
// armed below, then ends the process as it would have. One caller at a time.
void catch_ending_signals();

// The file the handlers remove from now on: `name` in the directory open as `dir`, which stays open
// until release; when the name fits in their buffer.
void remove_on_ending_signal(int dir, const std::string& name);

// Nothing is removed any more, and every signal caught goes back to what it did before.
void release_ending_signals();

}  // namespace quillmoor::os
