#include "cli/render.h"

#include <algorithm>
#include <span>
#include <vector>

#include "cli/args.h"
#include "cli/suggest.h"

namespace quillmoor::cli {
namespace {

// SGR sequences, one per effect or colour.
namespace sgr {
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view underline = "\x1b[4m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view yellow = "\x1b[33m";
}  // namespace sgr

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHelpIndent = "          ";

// "--m <M>" with the literal bold and the placeholder plain.
std::string usage_option(const Paint& paint, Opt id) {
  const Option& o = option(id);
  std::string out = paint("--" + std::string(o.long_name), sgr::bold);
  if (!o.value_name.empty()) out += " <" + std::string(o.value_name) + ">";
  return out;
}

// The option as messages name it, unstyled: "--m <M>", "--v".
std::string option_text(Opt opt) { return usage_option(Paint{}, opt); }

// The offending argument or value inside quotes.
std::string quoted(const Paint& paint, std::string_view text) { return "'" + paint(text, sgr::yellow) + "'"; }

std::string heading(const Paint& paint, std::string_view text) {
  return paint(text, sgr::bold, sgr::underline);
}

// The usage text of the help screen: name, " [OPTIONS]", " --m <M>".
std::string full_usage(const Paint& paint, std::string_view name) {
  return paint(name, sgr::bold) + " [OPTIONS] " + usage_option(paint, Opt::m);
}

// The usage text after some errors: "--m <M>" and then each option of `present` once.
std::string smart_usage(const Paint& paint, std::string_view name, std::span<const Opt> present) {
  std::string out = paint(name, sgr::bold) + " " + usage_option(paint, Opt::m);
  std::vector<Opt> shown{Opt::m};
  for (Opt id : present) {
    // Help and version never appear in a usage text.
    if (id == Opt::help || id == Opt::version) continue;
    if (std::find(shown.begin(), shown.end(), id) != shown.end()) continue;
    shown.push_back(id);
    out += " " + usage_option(paint, id);
  }
  return out;
}

// A whole report; `tip` and `usage` are left out when empty.
std::string error_report(const Paint& paint, std::string_view message, std::string_view tip,
                         std::string_view usage) {
  std::string out = paint("error:", sgr::bold, sgr::red) + " " + std::string(message) + "\n";
  if (!tip.empty()) out += "\n  " + paint("tip:", sgr::green) + " " + std::string(tip) + "\n";
  if (!usage.empty()) out += "\n" + heading(paint, "Usage:") + " " + std::string(usage) + "\n";
  out += "\nFor more information, try '" + paint("--help", sgr::bold) + "'.\n";
  return out;
}

}  // namespace

std::string Paint::operator()(std::string_view text, std::string_view a, std::string_view b) const {
  if (!on) return std::string(text);
  std::string out;
  out.append(a).append(b).append(text).append(kReset);
  return out;
}

std::string help_screen(const Paint& paint, std::string_view name) {
  std::string out = std::string(hub_host()) + "下载器\n\n";
  out += heading(paint, "Usage:") + " " + full_usage(paint, name) + "\n\n";
  out += heading(paint, "Options:") + "\n";
  for (const Option& o : options()) {
    out += "  ";
    if (o.short_name == 0) {
      out += "    ";
    } else {
      out += paint(std::string{'-', o.short_name}, sgr::bold) + ", ";
    }
    out += usage_option(paint, o.id) + "\n";
    out += std::string(kHelpIndent) + std::string(o.help) + "\n";
  }
  return out;
}

std::string version_line() { return "quillmoor 1.0\n"; }

std::string Report::missing_m() const {
  return error_report(paint,
                      "the following required arguments were not provided:\n  " +
                          paint(option_text(Opt::m), sgr::green),
                      "", smart_usage(paint, name, present));
}

std::string Report::unknown_long(std::string_view shown) const {
  std::string tip;
  std::vector<Opt> usage = present;
  if (const auto suggestion = suggest_long(shown)) {
    tip = "a similar argument exists: '" + paint("--" + std::string(*suggestion), sgr::green) + "'";
    // The usage shows the command line as it would read with the suggestion taken.
    usage.push_back(find_long(*suggestion)->id);
  }
  return error_report(paint, "unexpected argument " + quoted(paint, "--" + std::string(shown)) + " found", tip,
                      smart_usage(paint, name, usage));
}

std::string Report::unexpected(std::string_view shown) const {
  return error_report(paint, "unexpected argument " + quoted(paint, shown) + " found", "", full_usage(paint, name));
}

std::string Report::missing_value(Opt opt) const {
  return error_report(paint, "a value is required for " + quoted(paint, option_text(opt)) + " but none was supplied", "",
                      "");
}

std::string Report::used_twice(Opt opt) const {
  return error_report(paint, "the argument " + quoted(paint, option_text(opt)) + " cannot be used multiple times", "",
                      full_usage(paint, name));
}

std::string Report::unexpected_value(std::string_view value, Opt opt) const {
  return error_report(paint,
                      "unexpected value " + quoted(paint, value) + " for " + quoted(paint, option_text(opt)) +
                          " found; no more were expected",
                      "", smart_usage(paint, name, present));
}

std::string Report::invalid_utf8() const {
  return error_report(paint, "invalid UTF-8 was detected in one or more arguments", "", full_usage(paint, name));
}

}  // namespace quillmoor::cli
