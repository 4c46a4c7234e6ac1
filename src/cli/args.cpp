#include "cli/args.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/render.h"
#include "cli/suggest.h"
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

}  // namespace

std::string_view hub_host() { return QUILLMOOR_HUB_HOST; }

Scan scan_args(std::span<const std::string> argv, const Facts& facts) {
  const std::string name = invocation_name(argv);
  const Paint out_paint{env::use_help_styling(facts.stdout_terminal, facts.environment)};
  const Paint err_paint{env::use_help_styling(facts.stderr_terminal, facts.environment)};
  std::vector<Opt> present;  // recognised options in the order given, for the smart usage
  auto quoted = [&](std::string_view text) { return "'" + err_paint(text, sgr::yellow) + "'"; };
  auto fail = [&](const std::string& message, const std::string& tip, const std::string& usage) {
    return Outcome{2, "", error_report(err_paint, message, tip, usage)};
  };
  auto unexpected = [&](std::string_view shown, const std::string& tip, const std::string& usage) {
    return fail("unexpected argument " + quoted(shown) + " found", tip, usage);
  };
  auto full = [&] { return full_usage(err_paint, name); };
  auto smart = [&] { return smart_usage(err_paint, name, present); };
  const auto help = [&] { return Outcome{0, help_screen(out_paint, name), ""}; };
  const auto version = [&] { return Outcome{0, version_line(), ""}; };

  Args args;
  bool have_m = false;
  const std::size_t n = argv.size();
  for (std::size_t i = 1; i < n; ++i) {
    const std::string_view token = argv[i];
    if (token == "--") {
      // Everything after "--" is positional, and the command takes no positionals.
      if (i + 1 < n) return unexpected(text::repaired(argv[i + 1]), "", full());
      break;
    }
    if (token.starts_with("--")) {
      const std::string_view body = token.substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view long_name = body.substr(0, eq);
      std::optional<std::string_view> attached;
      if (eq != std::string_view::npos) attached = body.substr(eq + 1);

      const Option* option = find_long(long_name);
      if (option == nullptr) {
        const std::string shown = text::repaired(long_name);
        std::string tip;
        if (const auto suggestion = suggest_long(shown)) {
          tip = "a similar argument exists: '" + err_paint("--" + std::string(*suggestion), sgr::green) + "'";
          present.push_back(find_long(*suggestion)->id);
        }
        return unexpected("--" + shown, tip, smart());
      }
      const Opt id = option->id;
      if (std::find(present.begin(), present.end(), id) != present.end()) {
        return fail("the argument " + quoted(option_text(id)) + " cannot be used multiple times", "",
                    full());
      }
      present.push_back(id);

      if (option->value_name.empty()) {
        if (attached) {
          return fail("unexpected value " + quoted(text::repaired(*attached)) + " for " +
                          quoted(option_text(id)) + " found; no more were expected",
                      "", smart());
        }
        if (id == Opt::help) return help();
        if (id == Opt::version) return version();
        args.v = true;
        continue;
      }

      std::string_view value;
      if (attached) {
        value = *attached;
      } else if (i + 1 < n && !looks_like_option(argv[i + 1])) {
        value = argv[++i];
      } else if (i + 1 == n || is_recognised(argv[i + 1])) {
        return fail("a value is required for " + quoted(option_text(id)) + " but none was supplied",
                    "", "");
      } else {
        // The unrecognised token that stands where the value should be is reported for itself.
        continue;
      }
      if (!text::is_utf8(value)) return fail("invalid UTF-8 was detected in one or more arguments", "", full());
      if (id == Opt::m) {
        args.m = std::string(value);
        have_m = true;
      } else {
        args.o = std::string(value);
      }
    } else if (looks_like_option(token)) {
      // A cluster of short options; both that exist end the scan, so only the first letter counts.
      const std::string letter = first_char(token.substr(1));
      const Option* option = letter.size() == 1 ? find_short(letter[0]) : nullptr;
      if (option != nullptr && option->id == Opt::help) return help();
      if (option != nullptr && option->id == Opt::version) return version();
      return unexpected("-" + letter, "", full());
    } else {
      return unexpected(text::repaired(token), "", full());
    }
  }
  if (!have_m) {
    return fail("the following required arguments were not provided:\n  " +
                    err_paint(option_text(Opt::m), sgr::green),
                "", smart());
  }
  return args;
}

Args parse(int argc, char** argv) {
  const std::vector<std::string> tokens(argv, argv + argc);
  const Facts facts{::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1, env::process_environment()};
  Scan scanned = scan_args(tokens, facts);
  if (scanned) return std::move(*scanned);
  const Outcome& outcome = scanned.error();
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.status);
}

}  // namespace quillmoor::cli
