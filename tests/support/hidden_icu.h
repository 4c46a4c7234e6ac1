#pragma once
// ICU hidden from the processes started from here, as on a machine where it is missing or broken:
// a file of the right name that is no library stands first on the loader's path.
#include <unicode/uvernum.h>

#include <filesystem>
#include <string>

#include "support/files.h"

namespace quillmoor::testing {

// The ICU library the program opens, by the name it asks the loader for.
inline constexpr char icu_library[] = "libicuuc.so." U_ICU_VERSION_SHORT;

// Writes `content` (nothing, or bytes that are no library) as that library into `dir` and gives the
// LD_LIBRARY_PATH value that makes the loader find it first.
inline std::string broken_icu_path(const std::filesystem::path& dir, const std::string& content = {}) {
  write_file(dir / icu_library, content);
  return dir.string();
}

}  // namespace quillmoor::testing
