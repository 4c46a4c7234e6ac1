#include "os/ending_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace quillmoor::os {
namespace {

extern "C" void ignore_signal(int) {}

// A child forked from the run takes none of the run's handlers along: whatever was caught goes
// back to its default action, ignored signals stay ignored, and nothing stays blocked.
TEST(EndingSignalsDeathTest, AForkedChildGoesBackToTheDefaultActions) {
  EXPECT_EXIT(
      {
        ::signal(SIGUSR1, SIG_IGN);
        catch_ending_signals();
        ::signal(SIGWINCH, ignore_signal);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);

        default_signal_actions();
        auto handler = [](int signal) {
          struct sigaction action {};
          ::sigaction(signal, nullptr, &action);
          return action.sa_handler;
        };
        sigset_t now;
        ::sigprocmask(SIG_SETMASK, nullptr, &now);
        const bool reset = handler(SIGINT) == SIG_DFL && handler(SIGTERM) == SIG_DFL &&
                           handler(SIGWINCH) == SIG_DFL && handler(SIGUSR1) == SIG_IGN && !sigismember(&now, SIGTERM);
        std::_Exit(reset ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmoor::os
