#include "cli/args.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/render.h"
#include "env/colour_rules.h"
#include "text/utf8.h"

namespace quillmoor::cli {
namespace {

constexpr std::string_view kCommandName = "quillmoor";

// The first character of a short-option cluster (without its "-"); U+FFFD when ill-formed.
std::string first_char(std::string_view cluster) {
  std::string out;
  text::append_utf8(out, text::front_character(cluster).code_point);
  return out;
}

// The last path component of the invocation path, or the command name when there is none.
std::string invocation_name(std::span<const std::string> argv) {
  if (argv.empty() || !text::is_utf8(argv[0])) return std::string(kCommandName);
  std::string_view last;
  std::string_view path = argv[0];
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return std::string(kCommandName);
  return std::string(last);
}

// A token that is never taken as an option's value.
bool looks_like_option(std::string_view token) { return token.size() > 1 && token[0] == '-'; }

// A token that names an option the command knows, or the end-of-options marker.
bool is_recognised(std::string_view token) {
  if (token == "--") return true;
  if (token.starts_with("--")) return find_long(token.substr(2, token.find('=') - 2)) != nullptr;
  return looks_like_option(token) && find_short(token[1]) != nullptr;
}

// One scan in progress: the tokens, where it stands and what it has gathered.
struct Scanner {
  Scanner(std::span<const std::string> tokens, const Facts& facts)
      : argv(tokens),
        out_paint{env::use_help_styling(facts.stdout_terminal, facts.environment)},
        report{Paint{env::use_help_styling(facts.stderr_terminal, facts.environment)}, invocation_name(tokens), {}} {}

  std::span<const std::string> argv;
  std::size_t at = 0;  // the token being read
  Paint out_paint;     // styling on standard output, for the help screen
  Report report;       // the wording of refusals, with the options met so far
  Args args;
  bool have_m = false;
};

// What one token leads to: on to the next, or the outcome that ends the scan.
using Ending = std::optional<Outcome>;

Outcome usage_error(std::string report) { return Outcome{2, "", std::move(report)}; }

// The help screen or the version line: help and version are the only options with a short form,
// and the two that end a scan without an error.
Outcome requested(const Scanner& s, Opt id) {
  if (id == Opt::help) return Outcome{0, help_screen(s.out_paint, s.report.name), ""};
  return Outcome{0, version_line(), ""};
}

// The value of --m or --o: attached, or else the next token unless it looks like an option.
Ending take_value(Scanner& s, Opt id, std::optional<std::string_view> attached) {
  const std::size_t next = s.at + 1;
  std::string_view value;
  if (attached) {
    value = *attached;
  } else if (next < s.argv.size() && !looks_like_option(s.argv[next])) {
    value = s.argv[++s.at];
  } else if (next == s.argv.size() || is_recognised(s.argv[next])) {
    return usage_error(s.report.missing_value(id));
  } else {
    // The unrecognised token that stands where the value should be is reported for itself.
    return std::nullopt;
  }
  if (!text::is_utf8(value)) return usage_error(s.report.invalid_utf8());
  if (id == Opt::m) {
    s.args.m = std::string(value);
    s.have_m = true;
  } else {
    s.args.o = std::string(value);
  }
  return std::nullopt;
}

// A long option, "name" or "name=value" after its "--".
Ending scan_long(Scanner& s, std::string_view body) {
  const std::size_t eq = body.find('=');
  const Option* option = find_long(body.substr(0, eq));
  if (option == nullptr) return usage_error(s.report.unknown_long(text::repaired(body.substr(0, eq))));
  std::optional<std::string_view> attached;
  if (eq != std::string_view::npos) attached = body.substr(eq + 1);

  const Opt id = option->id;
  std::vector<Opt>& present = s.report.present;
  if (std::find(present.begin(), present.end(), id) != present.end()) return usage_error(s.report.used_twice(id));
  present.push_back(id);

  if (!option->value_name.empty()) return take_value(s, id, attached);
  if (attached) return usage_error(s.report.unexpected_value(text::repaired(*attached), id));
  if (id != Opt::v) return requested(s, id);
  s.args.v = true;
  return std::nullopt;
}

// A cluster of short options after its "-"; both that exist end the scan, so only the first
// letter counts.
Ending scan_short(const Scanner& s, std::string_view cluster) {
  const std::string letter = first_char(cluster);
  const Option* option = letter.size() == 1 ? find_short(letter[0]) : nullptr;
  if (option == nullptr) return usage_error(s.report.unexpected("-" + letter));
  return requested(s, option->id);
}

}  // namespace

std::string_view hub_host() { return QUILLMOOR_HUB_HOST; }

Scan scan_args(std::span<const std::string> argv, const Facts& facts) {
  Scanner s(argv, facts);
  for (s.at = 1; s.at < argv.size(); ++s.at) {
    const std::string_view token = argv[s.at];
    if (token == "--") {
      // Everything after "--" is positional, and the command takes no positionals.
      if (s.at + 1 < argv.size()) return usage_error(s.report.unexpected(text::repaired(argv[s.at + 1])));
      break;
    }
    Ending ending;
    if (token.starts_with("--")) {
      ending = scan_long(s, token.substr(2));
    } else if (looks_like_option(token)) {
      ending = scan_short(s, token.substr(1));
    } else {
      ending = usage_error(s.report.unexpected(text::repaired(token)));
    }
    if (ending) return std::move(*ending);
  }
  if (!s.have_m) return usage_error(s.report.missing_m());
  return std::move(s.args);
}

Scan parse(int argc, char** argv) {
  const std::vector<std::string> tokens(argv, argv + argc);
  const Facts facts{::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1, env::process_environment()};
  return scan_args(tokens, facts);
}

}  // namespace quillmoor::cli
