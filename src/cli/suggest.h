#pragma once
// Suggestions for unrecognised long options.
#include <optional>
#include <string_view>

namespace quillmoor::cli {

// Jaro similarity of two UTF-8 texts, compared code point by code point (1 = equal).
double jaro(std::string_view a, std::string_view b);

// The long option name most like `name` when one scores above 0.7; ties go to the later name.
std::optional<std::string_view> suggest_long(std::string_view name);

}  // namespace quillmoor::cli
