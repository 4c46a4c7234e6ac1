#pragma once
// The process's environment variables, read through one function type that tests replace.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::env {

// Reads one variable: its bytes, none when it is unset (a variable set to "" is not unset).
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The variables of this process, read at each call.
Environment process_environment();

// An environment that holds exactly these variables.
Environment fixed_environment(std::map<std::string, std::string, std::less<>> variables);

}  // namespace quillmoor::env
