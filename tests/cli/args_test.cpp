/*
 * Feeds token lists to scan_args() and compares what comes back with expected texts, in many cases
 * character for character. A scan yields either Args to go on with or an Outcome: an exit status
 * plus the text for standard output and standard error. Help and version take the Outcome side
 * too, with status 0, so the tests read them through error(). The table-driven cases go through
 * scan(), which puts an invocation name before the tokens, while Facts supplies the terminal flags
 * and environment that decide styling.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor::cli {
namespace {

// Replaces each "{host}" with hub_host(), searching from the start again after every replacement.
// The loop ends only because the host does not itself contain the mark.
std::string with_host(std::string text) {
  const std::string mark = "{host}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), hub_host());
  }
  return text;
}

// Compared exactly, so blanks count: the description line under "--v" is ten spaces and a newline,
// and an editor that trims trailing blanks inside the literal would break the comparison.
const std::string kPlainHelp = with_host(
    "{host}下载器\n"
    "\n"
    "Usage: quillmoor [OPTIONS] --m <M>\n"
    "\n"
    "Options:\n"
    "      --m <M>\n"
    "          模型地址，例如： https://{host}/models/01-ai/Yi-6B\n"
    "      --o <O>\n"
    "          保存目录，例如： ./\n"
    "      --v\n"
    "          \n"
    "  -h, --help\n"
    "          Print help\n"
    "  -V, --version\n"
    "          Print version\n");

// The same text as kPlainHelp with escape sequences added: 1 is bold, 4 underline and 0 resets
// both. A change to the wording must be made in both constants.
const std::string kStyledHelp = with_host(
    "{host}下载器\n"
    "\n"
    "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquillmoor\x1b[0m [OPTIONS] \x1b[1m--m\x1b[0m <M>\n"
    "\n"
    "\x1b[1m\x1b[4mOptions:\x1b[0m\n"
    "      \x1b[1m--m\x1b[0m <M>\n"
    "          模型地址，例如： https://{host}/models/01-ai/Yi-6B\n"
    "      \x1b[1m--o\x1b[0m <O>\n"
    "          保存目录，例如： ./\n"
    "      \x1b[1m--v\x1b[0m\n"
    "          \n"
    "  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m\n"
    "          Print help\n"
    "  \x1b[1m-V\x1b[0m, \x1b[1m--version\x1b[0m\n"
    "          Print version\n");

// Begins with a newline to leave a blank line after whatever comes before it in a report.
const std::string kMoreInfo = "\nFor more information, try '--help'.\n";
const std::string kFullUsage = "\nUsage: quillmoor [OPTIONS] --m <M>\n";

// Facts that ask for styling through the environment alone, leaving the terminal flags at their
// defaults. It affects both streams, which is why the help and the error tests can share it.
Facts forced_style() {
  Facts facts;
  facts.environment = env::fixed_environment({{"CLICOLOR_FORCE", "1"}});
  return facts;
}

// Builds the full argument vector, since scan_args() expects the invocation path as its first
// element and the options after it. The default Facts give unstyled text.
Scan scan(const std::vector<std::string>& tokens, const Facts& facts = {},
                                 const std::string& invoked_as = "quillmoor") {
  std::vector<std::string> argv{invoked_as};
  argv.insert(argv.end(), tokens.begin(), tokens.end());
  return scan_args(argv, facts);
}

// Brackets make empty tokens and inner spaces visible in a failure message: "--m" followed by an
// empty token prints as "[--m][]".
std::string describe(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += "[" + t + "]";
  return out;
}

TEST(Args, ParsesAcceptedForms) {
  struct Case {
    std::vector<std::string> tokens;
    Args want;
  };
  // The wanted Args list the value of --m, the value of --o (nullopt when not given, "" when given
  // empty) and whether --v was seen. Only the first "=" separates name from value, so "--m=a=b"
  // yields "a=b". The "=" form also lets a value start with a dash: "--m=-x" is accepted here,
  // while "--m" followed by "-x" is among the usage errors below.
  const Case cases[] = {
      {{"--m", "https://h/models/a/b"}, {"https://h/models/a/b", std::nullopt, false}},
      {{"--m=https://h/models/a/b"}, {"https://h/models/a/b", std::nullopt, false}},
      {{"--m=-x"}, {"-x", std::nullopt, false}},
      {{"--m="}, {"", std::nullopt, false}},
      {{"--m", ""}, {"", std::nullopt, false}},
      {{"--m", "-"}, {"-", std::nullopt, false}},
      {{"--m=a=b"}, {"a=b", std::nullopt, false}},
      {{"--o", ".", "--m", "u", "--v"}, {"u", ".", true}},
      {{"--o=", "--m", "u"}, {"u", "", false}},
      {{"--o", "模型 目录", "--m", "u"}, {"u", "模型 目录", false}},
      {{"--m", "u", "--"}, {"u", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    const auto result = scan(c.tokens);
    // Stops the test before the dereference below, which needs a value; error() in the message is
    // evaluated only when the check fails.
    ASSERT_TRUE(result.has_value()) << describe(c.tokens) << "\n" << result.error().err;
    EXPECT_EQ(*result, c.want) << describe(c.tokens);
  }
}

TEST(Args, HelpScreenIsExact) {
  EXPECT_EQ(scan({"--help"}).error(), (Outcome{0, kPlainHelp, ""}));
  EXPECT_EQ(scan({"-h"}, forced_style()).error(), (Outcome{0, kStyledHelp, ""}));
}

// The version line ignores both the invocation name and forced styling: run as "/opt/bin/getmodel"
// it still prints "quillmoor 1.0". The usage line, by contrast, follows the invocation name.
TEST(Args, VersionLineAlwaysNamesTheCommand) {
  const Outcome want{0, "quillmoor 1.0\n", ""};
  EXPECT_EQ(scan({"-V"}, {}, "/opt/bin/getmodel").error(), want);
  EXPECT_EQ(scan({"--version"}, forced_style()).error(), want);
}

// The first of help, version or an error met while scanning decides; later tokens are not looked at.
TEST(Args, FirstOfHelpVersionOrErrorDecides) {
  struct Case {
    std::vector<std::string> tokens;
    int status;
    std::string out_starts;  // empty: nothing on standard output
    std::string err_starts;  // empty: nothing on standard error
  };
  // The title line alone is enough to recognise the help screen, as its full text is checked
  // elsewhere.
  const std::string help = kPlainHelp.substr(0, kPlainHelp.find('\n'));
  // Letters in one token are taken from left to right, so "-hV" prints help and "-Vh" the version.
  // A help flag does not count where a value is due ("--m --help") or after "--", where it becomes
  // a stray argument.
  const Case cases[] = {
      {{"--help", "--bogus"}, 0, help, ""},
      {{"-h", "--m"}, 0, help, ""},
      {{"-hV"}, 0, help, ""},
      {{"-Vh"}, 0, "quillmoor 1.0", ""},
      {{"--m", "x", "-V", "--m"}, 0, "quillmoor 1.0", ""},
      {{"--v", "--help", "--v"}, 0, help, ""},
      {{"--bogus", "--help"}, 2, "", "error: unexpected argument '--bogus' found"},
      {{"-xh"}, 2, "", "error: unexpected argument '-x' found"},
      {{"--v=1", "-h"}, 2, "", "error: unexpected value '1'"},
      {{"--m", "--help"}, 2, "", "error: a value is required for '--m <M>'"},
      {{"--m", "x", "--", "--help"}, 2, "", "error: unexpected argument '--help' found"},
      {{"abc", "-V"}, 2, "", "error: unexpected argument 'abc' found"},
  };
  for (const Case& c : cases) {
    const auto result = scan(c.tokens);
    ASSERT_TRUE(result.has_error()) << describe(c.tokens);
    const Outcome& o = result.error();
    EXPECT_EQ(o.status, c.status) << describe(c.tokens);
    // Every text starts with "", so starts_with() alone would accept unwanted output. Comparing
    // emptiness as well makes an empty expectation mean that the stream stays silent.
    EXPECT_TRUE(o.out.starts_with(c.out_starts) && o.out.empty() == c.out_starts.empty())
        << describe(c.tokens) << "\n" << o.out;
    EXPECT_TRUE(o.err.starts_with(c.err_starts) && o.err.empty() == c.err_starts.empty())
        << describe(c.tokens) << "\n" << o.err;
  }
}

TEST(Args, UsageErrorsAreExact) {
  struct Case {
    std::vector<std::string> tokens;
    // The whole of standard error. Bytes that are not UTF-8 are quoted as U+FFFD, written here as
    // EF BF BD, so "a\xff" shows as "a" and that character. The same bad bytes as the value of --m
    // or --o give the invalid UTF-8 report instead, which quotes nothing.
    std::string err;
  };
  // Reports end in one of three ways. Some name the options involved: "--o x --v" lacks --m, so
  // its usage reads "--m <M> --o <O> --v". A suggested --o joins that line as well, but a
  // suggested --version does not. Others, such as those for stray words and repeated options, show
  // the general "[OPTIONS] --m <M>" line. A missing value gets no usage line at all.
  const Case cases[] = {
      {{},
       "error: the following required arguments were not provided:\n  --m <M>\n"
       "\nUsage: quillmoor --m <M>\n" + kMoreInfo},
      {{"--o", "x", "--v"},
       "error: the following required arguments were not provided:\n  --m <M>\n"
       "\nUsage: quillmoor --m <M> --o <O> --v\n" + kMoreInfo},
      {{"--model", "u"},
       "error: unexpected argument '--model' found\n"
       "\n  tip: a similar argument exists: '--o'\n"
       "\nUsage: quillmoor --m <M> --o <O>\n" + kMoreInfo},
      {{"--v", "--verion"},
       "error: unexpected argument '--verion' found\n"
       "\n  tip: a similar argument exists: '--version'\n"
       "\nUsage: quillmoor --m <M> --v\n" + kMoreInfo},
      {{"--o", "d", "--m", "u", "--x=1"},
       "error: unexpected argument '--x' found\n"
       "\nUsage: quillmoor --m <M> --o <O>\n" + kMoreInfo},
      {{"--\xff"},
       "error: unexpected argument '--\xEF\xBF\xBD' found\n"
       "\nUsage: quillmoor --m <M>\n" + kMoreInfo},
      {{"--m", "--mm"},
       "error: unexpected argument '--mm' found\n"
       "\n  tip: a similar argument exists: '--m'\n"
       "\nUsage: quillmoor --m <M>\n" + kMoreInfo},
      {{"-m", "u"}, "error: unexpected argument '-m' found\n" + kFullUsage + kMoreInfo},
      {{"--m", "-x"}, "error: unexpected argument '-x' found\n" + kFullUsage + kMoreInfo},
      {{"-é"}, "error: unexpected argument '-é' found\n" + kFullUsage + kMoreInfo},
      {{"--m", "u", "abc"}, "error: unexpected argument 'abc' found\n" + kFullUsage + kMoreInfo},
      {{"--m", "u", ""}, "error: unexpected argument '' found\n" + kFullUsage + kMoreInfo},
      {{"--m", "u", "-"}, "error: unexpected argument '-' found\n" + kFullUsage + kMoreInfo},
      {{"--m", "u", "--", "x"}, "error: unexpected argument 'x' found\n" + kFullUsage + kMoreInfo},
      {{"--m", "u", "--", "\xff"}, "error: unexpected argument '\xEF\xBF\xBD' found\n" + kFullUsage + kMoreInfo},
      {{"a\xff"}, "error: unexpected argument 'a\xEF\xBF\xBD' found\n" + kFullUsage + kMoreInfo},
      {{"--m"}, "error: a value is required for '--m <M>' but none was supplied\n" + kMoreInfo},
      {{"--m", "u", "--o"}, "error: a value is required for '--o <O>' but none was supplied\n" + kMoreInfo},
      {{"--m", "--o", "x"}, "error: a value is required for '--m <M>' but none was supplied\n" + kMoreInfo},
      {{"--m", "-h"}, "error: a value is required for '--m <M>' but none was supplied\n" + kMoreInfo},
      {{"--o", "--"}, "error: a value is required for '--o <O>' but none was supplied\n" + kMoreInfo},
      {{"--m", "a", "--m=b"},
       "error: the argument '--m <M>' cannot be used multiple times\n" + kFullUsage + kMoreInfo},
      {{"--v", "--m", "u", "--v"},
       "error: the argument '--v' cannot be used multiple times\n" + kFullUsage + kMoreInfo},
      {{"--m", "u", "--v=1"},
       "error: unexpected value '1' for '--v' found; no more were expected\n"
       "\nUsage: quillmoor --m <M> --v\n" + kMoreInfo},
      {{"--v=\xff"},
       "error: unexpected value '\xEF\xBF\xBD' for '--v' found; no more were expected\n"
       "\nUsage: quillmoor --m <M> --v\n" + kMoreInfo},
      {{"--help=1"},
       "error: unexpected value '1' for '--help' found; no more were expected\n"
       "\nUsage: quillmoor --m <M>\n" + kMoreInfo},
      {{"--m", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments\n" + kFullUsage + kMoreInfo},
      {{"--m", "u", "--o=\xc3("},
       "error: invalid UTF-8 was detected in one or more arguments\n" + kFullUsage + kMoreInfo},
  };
  for (const Case& c : cases) {
    const auto result = scan(c.tokens);
    ASSERT_TRUE(result.has_error()) << describe(c.tokens);
    // Comparing the whole Outcome also pins the status to 2 and standard output to empty.
    EXPECT_EQ(result.error(), (Outcome{2, "", c.err})) << describe(c.tokens);
  }
}

TEST(Args, StyledErrorReports) {
  struct Case {
    std::vector<std::string> tokens;
    std::string err;
  };
  const std::string more = "\nFor more information, try '\x1b[1m--help\x1b[0m'.\n";
  // Bold and red apply to the word and its colon only; the reset comes before the space.
  const std::string error = "\x1b[1m\x1b[31merror:\x1b[0m ";
  const std::string usage = "\n\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquillmoor\x1b[0m ";
  // Yellow (33) marks the argument or value the error is about, green (32) what is suggested or
  // still required. In the usage line option names are bold, but placeholders such as <M> and the
  // "[OPTIONS]" mark stay plain.
  const Case cases[] = {
      {{"--model"},
       error + "unexpected argument '\x1b[33m--model\x1b[0m' found\n"
       "\n  \x1b[32mtip:\x1b[0m a similar argument exists: '\x1b[32m--o\x1b[0m'\n" +
           usage + "\x1b[1m--m\x1b[0m <M> \x1b[1m--o\x1b[0m <O>\n" + more},
      {{},
       error + "the following required arguments were not provided:\n  \x1b[32m--m <M>\x1b[0m\n" + usage +
           "\x1b[1m--m\x1b[0m <M>\n" + more},
      {{"--m"}, error + "a value is required for '\x1b[33m--m <M>\x1b[0m' but none was supplied\n" + more},
      {{"--m", "u", "--v=1"},
       error + "unexpected value '\x1b[33m1\x1b[0m' for '\x1b[33m--v\x1b[0m' found; no more were expected\n" +
           usage + "\x1b[1m--m\x1b[0m <M> \x1b[1m--v\x1b[0m\n" + more},
      {{"x"},
       error + "unexpected argument '\x1b[33mx\x1b[0m' found\n" + usage + "[OPTIONS] \x1b[1m--m\x1b[0m <M>\n" + more},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan(c.tokens, forced_style()).error(), (Outcome{2, "", c.err}))
        << describe(c.tokens);
  }
}

// Each stream is judged on its own: a terminal on one side does not style the other.
TEST(Args, StylingIsDecidedPerStream) {
  Facts out_only;
  out_only.stdout_terminal = true;
  // TERM has to be set, because a terminal without it is not styled and the checks for styled text
  // would fail.
  out_only.environment = env::fixed_environment({{"TERM", "xterm-256color"}});
  Facts err_only = out_only;
  // Moves the true flag from standard output to standard error; the environment stays the same, so
  // the flags are the only difference between the two.
  std::swap(err_only.stdout_terminal, err_only.stderr_terminal);

  EXPECT_EQ(scan({"-h"}, out_only).error().out, kStyledHelp);
  EXPECT_EQ(scan({"-h"}, err_only).error().out, kPlainHelp);
  EXPECT_TRUE(scan({}, err_only).error().err.starts_with("\x1b[1m\x1b[31merror:"));
  EXPECT_TRUE(scan({}, out_only).error().err.starts_with("error:"));
}

TEST(Args, InvocationNameComesFromTheFirstArgument) {
  struct Case {
    std::string invoked_as;
    std::string shown;
  };
  // The name shown is the last path component, with a trailing slash ignored: "tools/dl/" gives
  // "dl". Where no usable name remains, as for "", "/", a final ".." or a name that is not UTF-8,
  // "quillmoor" stands in.
  const Case cases[] = {
      {"quillmoor", "quillmoor"}, {"/usr/local/bin/getmodel", "getmodel"}, {"./dl", "dl"},
      {"tools/dl/", "dl"},        {"下载器", "下载器"},                     {"", "quillmoor"},
      {"/", "quillmoor"},         {"bin/\xff", "quillmoor"},               {"a/..", "quillmoor"},
  };
  for (const Case& c : cases) {
    const Outcome o = scan({}, {}, c.invoked_as).error();
    // With no tokens the missing --m is reported, and that usage line lacks "[OPTIONS]"; the help
    // screen checked next has it.
    EXPECT_NE(o.err.find("\nUsage: " + c.shown + " --m <M>\n"), std::string::npos) << c.invoked_as << "\n"
                                                                                   << o.err;
    const Outcome help = scan({"-h"}, {}, c.invoked_as).error();
    EXPECT_NE(help.out.find("\nUsage: " + c.shown + " [OPTIONS] --m <M>\n"), std::string::npos)
        << c.invoked_as;
  }
  // No arguments at all, not even the invocation path.
  const auto result = scan_args(std::span<const std::string>{}, Facts{});
  // With an empty span there is no first element to take a name from, so the default name must
  // appear.
  EXPECT_NE(result.error().err.find("\nUsage: quillmoor --m <M>\n"), std::string::npos);
}

}  // namespace
}  // namespace quillmoor::cli
