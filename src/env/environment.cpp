/*
 * Builds the two kinds of variable lookup, one over the live process and one over a fixed map,
 * both handing out copies of the value.
 */
#include "env/environment.h"

#include <cstdlib>

namespace quillmoor::env {

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Environment fixed_environment(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quillmoor::env
