#include "text/icu_calls.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <optional>

// ICU's exported names carry its major version ("u_charType_72"): the headers' renaming macros
// give each name as this build's headers spell it.
#define QUILLMOOR_ICU_NAME(function) QUILLMOOR_ICU_TEXT(function)
#define QUILLMOOR_ICU_TEXT(name) #name

namespace quillmoor::text {
namespace {

template <class F>
bool look_up(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

std::optional<IcuCalls> load() {
  // The library of the headers' major version, whose names the renaming macros spell.
  void* library = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  IcuCalls calls{};
  bool found = look_up(library, QUILLMOOR_ICU_NAME(u_charType), calls.char_type) &&
               look_up(library, QUILLMOOR_ICU_NAME(u_hasBinaryProperty), calls.has_binary_property) &&
               look_up(library, QUILLMOOR_ICU_NAME(u_getIntPropertyValue), calls.int_property_value) &&
               look_up(library, QUILLMOOR_ICU_NAME(uidna_openUTS46), calls.open_uts46) &&
               look_up(library, QUILLMOOR_ICU_NAME(uidna_nameToASCII_UTF8), calls.name_to_ascii_utf8) &&
               look_up(library, QUILLMOOR_ICU_NAME(ucnv_open), calls.open_converter) &&
               look_up(library, QUILLMOOR_ICU_NAME(ucnv_toUChars), calls.to_uchars) &&
               look_up(library, QUILLMOOR_ICU_NAME(ucnv_close), calls.close_converter);
  if (!found) return std::nullopt;
  return calls;  // the library stays open for the rest of the process
}

}  // namespace

const IcuCalls* icu_calls() {
  static const std::optional<IcuCalls> calls = load();
  return calls ? &*calls : nullptr;
}

}  // namespace quillmoor::text
