#pragma once
// The command's options: one table read by the scanner, the help screen and the suggestions.
#include <span>
#include <string_view>

namespace quillmoor::cli {

// The options of the command, in display order.
enum class Opt { m, o, v, help, version };

// One option as the command line spells it and the help screen shows it.
struct Option {
  Opt id;
  std::string_view long_name;   // after "--"
  char short_name = 0;          // after "-"; 0 when it has none
  std::string_view value_name;  // "M" in "--m <M>"; empty for options that take no value
  std::string_view help;        // the help screen's line for it
};

// Every option in display order, which is also the order suggestions are weighed in.
std::span<const Option> options();

// The option with that id.
const Option& option(Opt id);

// The option written "--name"; null when the command has none.
const Option* find_long(std::string_view name);

// The option written "-c"; null when the command has none.
const Option* find_short(char name);

}  // namespace quillmoor::cli
