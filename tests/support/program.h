#pragma once
// Runs the real quillmoor binary as a child process and collects what it printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/files.h"

namespace quillmoor::testing {

struct Outcome {
  int status = -1;     // exit status, or -signal when killed
  std::string out;     // standard output
  std::string err;     // standard error
};

// A started child: stdout and stderr go to files under `scratch`.
class Program {
 public:
  // env: extra "NAME=value" entries set in the child (on top of this process's environment).
  // in_child: run in the child just before the program starts, under the program's process id.
  Program(const std::vector<std::string>& args, const std::string& scratch,
          const std::vector<std::string>& env = {}, const std::string& cwd = {},
          const std::function<void()>& in_child = {})
      : out_(scratch + "/stdout"), err_(scratch + "/stderr") {
    // Emptied here, not in the child: out() must never read the previous program's lines while
    // this one has yet to start.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (in_child) in_child();
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      clear_proxy_environment();
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      std::string binary = std::string(QUILLMOOR_BINARY_DIR) + "/quillmoor";
      argv.push_back(binary.data());
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void kill(int signal) { ::kill(pid_, signal); }
  pid_t pid() const { return pid_; }

  // Current standard output (the child flushes every status line).
  std::string out() const { return read_file(out_); }

  Outcome wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return finished(status);
  }

  // Like wait(), but none when the program is still running after `limit` (it is killed when this
  // object goes): a hang fails its test instead of blocking the suite.
  std::optional<Outcome> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return finished(status);
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  Outcome finished(int status) {
    done_ = true;
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    o.out = read_file(out_);
    o.err = read_file(err_);
    return o;
  }

  pid_t pid_ = -1;
  bool done_ = false;
  std::string out_, err_;
};

inline Outcome run_program(const std::vector<std::string>& args, const std::string& scratch,
                           const std::vector<std::string>& env = {}, const std::string& cwd = {}) {
  Program p(args, scratch, env, cwd);
  return p.wait();
}

}  // namespace quillmoor::testing
