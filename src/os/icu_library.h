#pragma once
// ICU's library as this system ships it, opened when a text first needs it.
#include <unicode/uvernum.h>

#include <string>

namespace quillmoor::os {

// The library's file, of the major version whose names the headers' renaming macros spell, and
// the package that brings it.
inline constexpr char icu_library_name[] = "libicuuc.so." U_ICU_VERSION_SHORT;
inline constexpr char icu_package[] = "libicu" U_ICU_VERSION_SHORT;

// The library, opened at the first call and kept open for the rest of the process.
struct IcuLibrary {
  void* handle = nullptr;  // for dlsym; null when it could not be opened
  std::string failure;     // why not, as "cannot be loaded (...)"
};
const IcuLibrary& icu_library();

}  // namespace quillmoor::os
