#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "env/colour_rules.h"
#include "os/descriptor.h"
#include "progress/progress_line.h"

namespace quillmoor::progress {

Terminal stderr_terminal() {
  Terminal terminal;
  // Straight to the descriptor: nothing is buffered, so each frame leaves in one write.
  // A failed frame is dropped; the transfer goes on.
  terminal.write = [](std::string_view bytes) { (void)os::write_all(STDERR_FILENO, bytes); };
  terminal.size = []() -> boost::system::result<TerminalSize, Error> {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return Error(errno, boost::system::system_category());
    return TerminalSize{size.ws_row, size.ws_col};
  };
  terminal.is_terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

bool colour_enabled() {
  static const bool enabled = env::use_progress_colour(::isatty(STDOUT_FILENO) == 1, env::process_environment());
  return enabled;
}

}  // namespace quillmoor::progress
