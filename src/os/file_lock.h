#pragma once
// The lock that keeps two runs from writing one file at the same time.

namespace quillmoor::os {

// Takes the file open as `fd` for this process alone, without waiting, until its last descriptor
// is closed. False only when another holder has it: a file system that cannot lock at all counts
// as taken, so that its files are written as before.
bool lock_for_writing(int fd);

}  // namespace quillmoor::os
