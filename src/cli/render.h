#pragma once
// The texts of the command line: help screen, version line and usage-error reports.
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace quillmoor::cli {

// Wraps a span in the given sequences and a reset when styling is on; leaves it bare otherwise.
struct Paint {
  bool on = false;
  std::string operator()(std::string_view text, std::string_view a, std::string_view b = {}) const;
};

// The help screen shown for -h and --help.
std::string help_screen(const Paint& paint, std::string_view name);

// The version line, always under the command's own name.
std::string version_line();

// The usage-error reports of one command line, each builder giving a whole report for standard
// error. The usage texts show `name`; the smart usage lists `present` after "--m <M>".
struct Report {
  Paint paint;               // styling on standard error
  std::string name;          // the invocation name
  std::vector<Opt> present;  // recognised options in the order given

  // --m was not given.
  std::string missing_m() const;
  // An unrecognised long option, its name without "--"; with a tip when a known one is near.
  std::string unknown_long(std::string_view shown) const;
  // A short option that does not exist, or a positional token.
  std::string unexpected(std::string_view shown) const;
  // An option that takes a value stands last, or before another option or "--".
  std::string missing_value(Opt opt) const;
  // The option was given before.
  std::string used_twice(Opt opt) const;
  // A value attached to the switch.
  std::string unexpected_value(std::string_view value, Opt opt) const;
  // A value of --m or --o is not UTF-8.
  std::string invalid_utf8() const;
};

}  // namespace quillmoor::cli
