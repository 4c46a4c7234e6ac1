#pragma once
// The texts of the command line: help screen, version line, usage texts and error reports.
#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"

namespace quillmoor::cli {

// SGR sequences, one per effect or colour.
namespace sgr {
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view underline = "\x1b[4m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
}  // namespace sgr

// Wraps a span in the given sequences and a reset when styling is on; leaves it bare otherwise.
struct Paint {
  bool on = false;
  std::string operator()(std::string_view text, std::string_view a, std::string_view b = {}) const;
};

// The option as usage lines and messages name it: "--m <M>", "--v", "--help".
std::string option_text(Opt opt);

// The help screen shown for -h and --help.
std::string help_screen(const Paint& paint, std::string_view name);

// The version line, always under the command's own name.
std::string version_line();

// The usage text of the help screen: name, " [OPTIONS]", " --m <M>".
std::string full_usage(const Paint& paint, std::string_view name);

// The usage text after some errors: "--m <M>" and then each option of `present` once.
std::string smart_usage(const Paint& paint, std::string_view name, std::span<const Opt> present);

// A usage-error report; `tip` and `usage` are left out when empty.
std::string error_report(const Paint& paint, std::string_view message, std::string_view tip,
                         std::string_view usage);

}  // namespace quillmoor::cli
