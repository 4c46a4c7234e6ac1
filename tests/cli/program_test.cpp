// Checks the real program's streams and exit statuses with its output redirected to files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "support/files.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quillmoor::cli {
namespace {

using quillmoor::testing::read_file;

// status stays -1 when the program could not be started or did not exit normally, for instance
// when a signal ended it, so it matches no real exit status.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the program under the invocation path `argv[0]`, with the styling variables cleared and
// `env` added.
Ran run_program(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  // One directory per test process: ctest runs the cases of this file in parallel.
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("cli_program-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Runs within one process reuse these two files; O_TRUNC below empties them each time, so a
  // shorter output keeps nothing of an earlier one.
  const std::string out = dir / "stdout", err = dir / "stderr";

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Variables inherited from the shell or a CI service would otherwise change the styling and
    // with it the expected text.
    if (name != "NO_COLOR" && name != "CLICOLOR" && name != "CLICOLOR_FORCE" && name != "TERM" && name != "CI") {
      env_text.push_back(entry);
    }
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  // The pointers lead into the strings of env_text and argv, so they are taken only after the last
  // insertion, and both vectors must outlive the spawn. Each pointer array ends with a null, as
  // posix_spawn() requires.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string binary = QUILLMOOR_BINARY_DIR "/quillmoor";
  pid_t pid = -1;
  Ran ran;
  // The file to run is always the built binary, whatever argv[0] says, so a test can choose any
  // invocation name without such a file existing.
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after waitpid(), when the program has ended and its output is complete.
  ran.out = read_file(out);
  ran.err = read_file(err);
  return ran;
}

TEST(Program, HelpIsPlainAndWholeWhenRedirected) {
  const Ran ran = run_program({"quillmoor", "--help"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  // No escape character at all may appear, since a file is not a terminal.
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(ran.out.starts_with(std::string(hub_host()) + "下载器\n\n")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("  -V, --version\n          Print version\n")) << ran.out;
  EXPECT_NE(ran.out.find("      --v\n          \n"), std::string::npos);
}

TEST(Program, ForcedStylingReachesRedirectedOutput) {
  const Ran ran = run_program({"quillmoor", "-h"}, {"CLICOLOR_FORCE=1"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.out.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos) << ran.out;
}

TEST(Program, UsageErrorsExitWithTwoAndLeaveStdoutEmpty) {
  // The last list shows that an error met before "--help" wins over it.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"quillmoor"}, {"quillmoor", "-m", "u"}, {"quillmoor", "--m"}, {"quillmoor", "--bogus", "--help"}}) {
    const Ran ran = run_program(argv);
    EXPECT_EQ(ran.status, 2) << argv.back();
    EXPECT_EQ(ran.out, "") << argv.back();
    // The unstyled prefix also shows that standard error is judged as a file here.
    EXPECT_TRUE(ran.err.starts_with("error: ")) << ran.err;
    EXPECT_TRUE(ran.err.ends_with("\n\nFor more information, try '--help'.\n")) << ran.err;
  }
}

TEST(Program, OtherInvocationNameShowsInUsageButNotInVersion) {
  // Only the last component, "getmodel", should reach the usage line.
  const std::string renamed = QUILLMOOR_BINARY_DIR "/bin/getmodel";
  const Ran version = run_program({renamed, "-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillmoor 1.0\n");
  const Ran error = run_program({renamed});
  EXPECT_EQ(error.status, 2);
  EXPECT_NE(error.err.find("\nUsage: getmodel --m <M>\n"), std::string::npos) << error.err;
}

}  // namespace
}  // namespace quillmoor::cli
