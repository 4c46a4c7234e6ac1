/*
 * Checks in two tables when help text is styled and when progress is coloured, given whether the
 * output is a terminal and which variables are set. Each row passes its own variables through
 * fixed_environment, so those of the test process play no part. In both tables a CLICOLOR_FORCE
 * other than 0, even an empty one, outranks the other settings; they differ on an empty NO_COLOR,
 * which leaves help styled but turns progress colour off.
 */
#include "env/colour_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillmoor::env {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

TEST(HelpStyling, DecidedByTerminalAndEnvironment) {
  struct Case {
    const char* what;
    bool terminal;
    Variables variables;
    bool want;
  };
  // Without a force, a non-terminal is never styled, and a non-empty NO_COLOR or CLICOLOR=0 turns
  // styling off. Another CLICOLOR value turns it on even for a dumb terminal: 00 is compared as
  // text, so it is not 0. A CI variable that is set, though empty, makes up for a missing TERM.
  const Case cases[] = {
      {"terminal with TERM", true, {{"TERM", "xterm"}}, true},
      {"terminal with empty TERM", true, {{"TERM", ""}}, true},
      {"terminal without TERM", true, {}, false},
      {"dumb terminal", true, {{"TERM", "dumb"}}, false},
      {"dumb terminal, CLICOLOR=1", true, {{"CLICOLOR", "1"}, {"TERM", "dumb"}}, true},
      {"dumb terminal, empty CLICOLOR", true, {{"CLICOLOR", ""}, {"TERM", "dumb"}}, true},
      {"no TERM, CI set empty", true, {{"CI", ""}}, true},
      {"NO_COLOR=1", true, {{"NO_COLOR", "1"}, {"TERM", "xterm"}}, false},
      {"empty NO_COLOR counts as unset", true, {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true},
      {"CLICOLOR=0", true, {{"CLICOLOR", "0"}, {"TERM", "xterm"}}, false},
      {"CLICOLOR=00 is not 0", true, {{"CLICOLOR", "00"}, {"TERM", "dumb"}}, true},
      {"not a terminal", false, {{"CLICOLOR", "1"}, {"TERM", "xterm"}, {"CI", ""}}, false},
      {"forced, not a terminal", false, {{"CLICOLOR_FORCE", "1"}}, true},
      {"forced with empty value", false, {{"CLICOLOR_FORCE", ""}}, true},
      {"forced beats NO_COLOR and CLICOLOR=0", true,
       {{"NO_COLOR", "1"}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}}, true},
      {"CLICOLOR_FORCE=0 does not force", false, {{"CLICOLOR_FORCE", "0"}, {"TERM", "xterm"}}, false},
      {"CLICOLOR_FORCE=0 on a terminal", true, {{"CLICOLOR_FORCE", "0"}, {"TERM", "xterm"}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(use_help_styling(c.terminal, fixed_environment(c.variables)), c.want) << c.what;
  }
}

TEST(ProgressColour, DecidedFromStandardOutputAndTheEnvironment) {
  struct Case {
    const char* name;
    bool stdout_terminal;
    Variables variables;
    bool colour;
  };
  // Here NO_COLOR counts as soon as it is set, so the empty value gives no colour. The forced rows
  // still win, even with a dumb terminal or redirected output.
  const Case cases[] = {
      {"terminal with TERM", true, {{"TERM", "xterm"}}, true},
      {"no TERM", true, {}, false},
      {"dumb terminal", true, {{"TERM", "dumb"}}, false},
      {"NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"empty NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
      {"CLICOLOR=0", true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
      {"CLICOLOR=1", true, {{"TERM", "xterm"}, {"CLICOLOR", "1"}}, true},
      {"CLICOLOR=00", true, {{"TERM", "xterm"}, {"CLICOLOR", "00"}}, true},
      {"output redirected", false, {{"TERM", "xterm"}}, false},
      {"forced, redirected", false, {{"CLICOLOR_FORCE", "1"}}, true},
      {"forced over NO_COLOR", true, {{"TERM", "dumb"}, {"NO_COLOR", ""}, {"CLICOLOR_FORCE", "yes"}}, true},
      {"force of 0", false, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "0"}}, false},
      {"empty force", false, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", ""}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(use_progress_colour(c.stdout_terminal, fixed_environment(c.variables)), c.colour) << c.name;
  }
}

}  // namespace
}  // namespace quillmoor::env
