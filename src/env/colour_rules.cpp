/*
 * Decides from environment variables and a terminal flag whether output is coloured; in both rules
 * the shared force check wins before anything else is looked at.
 */
#include "env/colour_rules.h"

namespace quillmoor::env {
namespace {

bool forced(const Environment& environment) {
  const auto force = environment("CLICOLOR_FORCE");
  return force && *force != "0";
}

}  // namespace

bool use_help_styling(bool stream_is_terminal, const Environment& environment) {
  if (forced(environment)) return true;
  if (!stream_is_terminal) return false;
  const auto no_color = environment("NO_COLOR");
  if (no_color && !no_color->empty()) return false;
  const auto clicolor = environment("CLICOLOR");
  if (clicolor && *clicolor == "0") return false;
  const auto term = environment("TERM");
  // With TERM unset or "dumb", a CLICOLOR that got this far still turns styling on, even when
  // empty, as does a set CI.
  return (term && *term != "dumb") || clicolor || environment("CI");
}

bool use_progress_colour(bool stdout_is_terminal, const Environment& environment) {
  if (forced(environment)) return true;
  if (!stdout_is_terminal || environment("NO_COLOR")) return false;
  const auto term = environment("TERM");
  const auto clicolor = environment("CLICOLOR");
  // An unset CLICOLOR does not block colour here, but an unset TERM does.
  return term && *term != "dumb" && !(clicolor && *clicolor == "0");
}

}  // namespace quillmoor::env
