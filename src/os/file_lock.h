#pragma once
// The locks that keep two runs from writing one file at the same time.
#include <chrono>

namespace quillmoor::os {

// Takes the file open as `fd` for this process alone, without waiting, until its last descriptor
// is closed. False only when another holder has it: a file system that cannot lock at all counts
// as taken, so that its files are written as before.
bool lock_for_writing(int fd);

// The same lock, waited for up to `wait` while another holder has it (a lock held only for a
// moment, as the record file's): false once that has passed.
bool lock_within(int fd, std::chrono::milliseconds wait);

}  // namespace quillmoor::os
