#pragma once
// Whether help and usage-error output may carry terminal styling.
#include <optional>
#include <string>

namespace quillmoor::cli {

// The environment variables that bear on styling; absent means unset.
struct StyleEnv {
  std::optional<std::string> no_color, clicolor, clicolor_force, term, ci;
};

// Reads the styling variables from the process environment.
StyleEnv style_env_from_process();

// Whether text written to a stream that is (or is not) a terminal gets styled.
bool use_style(bool is_terminal, const StyleEnv& env);

}  // namespace quillmoor::cli
