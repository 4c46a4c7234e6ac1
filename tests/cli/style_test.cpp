/*
 * Tables the rule that decides whether a stream gets styled text, from its terminal flag and five
 * environment variables. Each row runs use_style() once, and its label names the row in a failure
 * message.
 */
#include "cli/style.h"

#include <gtest/gtest.h>

namespace quillmoor::cli {
namespace {

TEST(Style, DecidedByTerminalAndEnvironment) {
  struct Case {
    const char* what;
    bool terminal;
    StyleEnv env;
    bool want;
  };
  using std::nullopt;
  // StyleEnv holds NO_COLOR, CLICOLOR, CLICOLOR_FORCE, TERM and CI in that order, nullopt meaning
  // unset. The rows fix the precedence: CLICOLOR_FORCE with a value other than "0", even an empty
  // one, wins over everything. Otherwise a non-terminal, a non-empty NO_COLOR or CLICOLOR=0 turns
  // styling off. Any other CLICOLOR value overrides a dumb terminal.
  const Case cases[] = {
      {"terminal with TERM", true, {nullopt, nullopt, nullopt, "xterm", nullopt}, true},
      {"terminal with empty TERM", true, {nullopt, nullopt, nullopt, "", nullopt}, true},
      {"terminal without TERM", true, {}, false},
      {"dumb terminal", true, {nullopt, nullopt, nullopt, "dumb", nullopt}, false},
      {"dumb terminal, CLICOLOR=1", true, {nullopt, "1", nullopt, "dumb", nullopt}, true},
      {"dumb terminal, empty CLICOLOR", true, {nullopt, "", nullopt, "dumb", nullopt}, true},
      {"no TERM, CI set empty", true, {nullopt, nullopt, nullopt, nullopt, ""}, true},
      {"NO_COLOR=1", true, {"1", nullopt, nullopt, "xterm", nullopt}, false},
      {"empty NO_COLOR counts as unset", true, {"", nullopt, nullopt, "xterm", nullopt}, true},
      {"CLICOLOR=0", true, {nullopt, "0", nullopt, "xterm", nullopt}, false},
      {"CLICOLOR=00 is not 0", true, {nullopt, "00", nullopt, "dumb", nullopt}, true},
      {"not a terminal", false, {nullopt, "1", nullopt, "xterm", ""}, false},
      {"forced, not a terminal", false, {nullopt, nullopt, "1", nullopt, nullopt}, true},
      {"forced with empty value", false, {nullopt, nullopt, "", nullopt, nullopt}, true},
      {"forced beats NO_COLOR and CLICOLOR=0", true, {"1", "0", "1", "dumb", nullopt}, true},
      {"CLICOLOR_FORCE=0 does not force", false, {nullopt, nullopt, "0", "xterm", nullopt}, false},
      {"CLICOLOR_FORCE=0 on a terminal", true, {nullopt, nullopt, "0", "xterm", nullopt}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(use_style(c.terminal, c.env), c.want) << c.what;
}

}  // namespace
}  // namespace quillmoor::cli
