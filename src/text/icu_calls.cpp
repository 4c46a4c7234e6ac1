/*
 * Opens a table of ICU function pointers by name at run time and keeps it for the whole process.
 * The first request runs load, which takes the library handle from the os layer and resolves the
 * functions; later requests read the same stored result. Callers choose between a null pointer and
 * a fatal stop when loading failed.
 */
#include "text/icu_calls.h"

#include <dlfcn.h>

#include <string>

#include "os/fatal.h"
#include "os/icu_library.h"

// ICU's exported names carry its major version ("u_charType_72"): the headers' renaming macros
// give each name as this build's headers spell it.
#define QUILLMOOR_ICU_NAME(function) QUILLMOOR_ICU_TEXT(function)
// The # operator takes its argument unexpanded, so the outer macro is needed to let ICU's renaming
// happen first; using this one directly would look up the name without its suffix.
#define QUILLMOOR_ICU_TEXT(name) #name

namespace quillmoor::text {
namespace {

struct Loaded {
  IcuCalls calls{};
  bool found = false;
  std::string failure;  // why not, when not found
};

template <class F>
bool look_up(void* library, const char* name, F& function, std::string& failure) {
  // F is deduced from the field passed in, so the cast follows the type declared in IcuCalls.
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) failure = std::string("lacks ") + name;
  return function != nullptr;
}

Loaded load() {
  Loaded loaded;
  void* library = os::icu_library().handle;
  if (library == nullptr) {
    loaded.failure = os::icu_library().failure;
    return loaded;
  }
  IcuCalls& calls = loaded.calls;
  std::string& failure = loaded.failure;
  // The chain stops at the first missing name, which is the one the failure text reports. One gap
  // makes the whole table count as not found, so callers are not given a partly filled one.
  loaded.found = look_up(library, QUILLMOOR_ICU_NAME(u_charType), calls.char_type, failure) &&
                 look_up(library, QUILLMOOR_ICU_NAME(u_hasBinaryProperty), calls.has_binary_property, failure) &&
                 look_up(library, QUILLMOOR_ICU_NAME(u_getIntPropertyValue), calls.int_property_value, failure) &&
                 look_up(library, QUILLMOOR_ICU_NAME(uidna_openUTS46), calls.open_uts46, failure) &&
                 look_up(library, QUILLMOOR_ICU_NAME(uidna_nameToASCII_UTF8), calls.name_to_ascii_utf8, failure) &&
                 look_up(library, QUILLMOOR_ICU_NAME(ucnv_open), calls.open_converter, failure) &&
                 look_up(library, QUILLMOOR_ICU_NAME(ucnv_toUChars), calls.to_uchars, failure) &&
                 look_up(library, QUILLMOOR_ICU_NAME(ucnv_close), calls.close_converter, failure);
  return loaded;
}

const Loaded& loaded() {
  // Initialised once even when threads race; a failed load is kept too and not tried again.
  static const Loaded icu = load();
  return icu;
}

}  // namespace

const IcuCalls* icu_calls() { return loaded().found ? &loaded().calls : nullptr; }

const IcuCalls& required_icu(std::string_view purpose) {
  if (!loaded().found) icu_failed(loaded().failure, purpose);
  return loaded().calls;
}

void icu_failed(std::string_view failure, std::string_view purpose) {
  os::fatal("加载 ICU 库失败", std::string(os::icu_library_name) + " " + std::string(failure) + ": it is needed " +
                                  std::string(purpose) + " (the library comes with the package " + os::icu_package + ")");
}

}  // namespace quillmoor::text
