#include "os/ending_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

namespace quillmoor::os {
namespace {

// The name the signal handler removes, and its directory, written only while `armed` is false. The
// handler may run on any thread: the flag orders the name's bytes before it, and being lock-free
// it is safe to read in a handler.
char doomed[PATH_MAX];
int doomed_dir = -1;
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Every signal whose default action ends the process and that can be caught: a dropped ssh
// session (SIGHUP), Ctrl-\ (SIGQUIT), a closed output pipe (SIGPIPE), kill's usual choices.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
struct sigaction previous[std::size(ending_signals)];
bool installed[std::size(ending_signals)];

extern "C" void remove_and_end(int signal) {
  // Only async-signal-safe calls here. SA_RESETHAND has restored the default action, so the signal
  // raised again ends the process as it would have without this handler, once the handler returns.
  if (armed.load(std::memory_order_acquire)) ::unlinkat(doomed_dir, doomed, 0);
  ::raise(signal);
}

}  // namespace

void catch_ending_signals() {
  for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    installed[i] = ::sigaction(ending_signals[i], &action, &previous[i]) == 0;
    // A signal the user told the program to ignore stays ignored.
    if (installed[i] && previous[i].sa_handler == SIG_IGN) {
      ::sigaction(ending_signals[i], &previous[i], nullptr);
      installed[i] = false;
    }
  }
}

void remove_on_ending_signal(int dir, const std::string& name) {
  if (name.size() >= sizeof doomed) return;
  std::memcpy(doomed, name.c_str(), name.size() + 1);
  doomed_dir = dir;
  armed.store(true, std::memory_order_release);
}

void release_ending_signals() {
  armed.store(false, std::memory_order_release);
  for (std::size_t i = 0; i < std::size(ending_signals); ++i)
    if (std::exchange(installed[i], false)) ::sigaction(ending_signals[i], &previous[i], nullptr);
}

}  // namespace quillmoor::os
