#include "cli/render.h"

#include <algorithm>
#include <vector>

#include "cli/args.h"

namespace quillmoor::cli {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHelpIndent = "          ";

// "--m <M>" with the literal bold and the placeholder plain.
std::string usage_option(const Paint& paint, Opt id) {
  const Option& o = option(id);
  std::string out = paint("--" + std::string(o.long_name), sgr::bold);
  if (!o.value_name.empty()) out += " <" + std::string(o.value_name) + ">";
  return out;
}

std::string heading(const Paint& paint, std::string_view text) {
  return paint(text, sgr::bold, sgr::underline);
}

}  // namespace

std::string Paint::operator()(std::string_view text, std::string_view a, std::string_view b) const {
  if (!on) return std::string(text);
  std::string out;
  out.append(a).append(b).append(text).append(kReset);
  return out;
}

std::string option_text(Opt opt) { return usage_option(Paint{}, opt); }

std::string full_usage(const Paint& paint, std::string_view name) {
  return paint(name, sgr::bold) + " [OPTIONS] " + usage_option(paint, Opt::m);
}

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

std::string error_report(const Paint& paint, std::string_view message, std::string_view tip,
                         std::string_view usage) {
  std::string out = paint("error:", sgr::bold, sgr::red) + " " + std::string(message) + "\n";
  if (!tip.empty()) out += "\n  " + paint("tip:", sgr::green) + " " + std::string(tip) + "\n";
  if (!usage.empty()) out += "\n" + heading(paint, "Usage:") + " " + std::string(usage) + "\n";
  out += "\nFor more information, try '" + paint("--help", sgr::bold) + "'.\n";
  return out;
}

}  // namespace quillmoor::cli
