#pragma once
// The kernel's confinement of this process (Landlock): however a fault of the program, or of a
// library it loads, were to take it over, it could start no program and write nothing outside the
// one directory it is confined to.

namespace quillmoor::os {

// Whether the running kernel can confine this process (it has Landlock, and it is not disabled).
bool confinement_offered();

// From now until the process ends, it and everything it starts may execute no program, and may
// write only beneath the directory open as `dir`: there it may make directories and regular
// files, write, truncate and remove files, and nothing else. Beneath the directory open as
// `removable` (when not -1) it may also remove an empty directory, and nothing more: what a run
// needs to take back the directories it made. Reading stays open everywhere. Every call adds a
// layer, and what one layer refuses stays refused: a later call can only narrow. Confines the
// calling thread and the threads it starts later, so call it before a second thread runs. False
// when the kernel cannot confine (no Landlock, or Landlock disabled): the process then goes on as
// before.
bool confine_writes_beneath(int dir, int removable = -1);

}  // namespace quillmoor::os
