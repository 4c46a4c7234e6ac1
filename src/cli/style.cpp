/*
 * Copies the styling variables into a record, then decides from that record and the terminal flag
 * alone.
 */
#include "cli/style.h"

#include <cstdlib>

namespace quillmoor::cli {
namespace {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

StyleEnv style_env_from_process() {
  return {get("NO_COLOR"), get("CLICOLOR"), get("CLICOLOR_FORCE"), get("TERM"), get("CI")};
}

// The order sets precedence: CLICOLOR_FORCE with a value other than "0", even an empty one,
// overrides NO_COLOR and a non-terminal stream.
bool use_style(bool is_terminal, const StyleEnv& env) {
  if (env.clicolor_force && *env.clicolor_force != "0") return true;
  if (!is_terminal) return false;
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor && *env.clicolor == "0") return false;
  return (env.term && *env.term != "dumb") || env.clicolor || env.ci;
}

}  // namespace quillmoor::cli
