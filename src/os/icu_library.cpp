/*
 * Loads ICU with dlopen and keeps either the handle or the failure text.
 */
#include "os/icu_library.h"

#include <dlfcn.h>

namespace quillmoor::os {
namespace {

IcuLibrary open_library() {
  IcuLibrary library;
  library.handle = dlopen(icu_library_name, RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* why = dlerror();
    library.failure = std::string("cannot be loaded (") + (why != nullptr ? why : "no reason given") + ")";
  }
  return library;
}

}  // namespace

const IcuLibrary& icu_library() {
  // Threads racing here wait for one initialization; a failed load is kept too, not retried.
  static const IcuLibrary library = open_library();
  return library;
}

}  // namespace quillmoor::os
