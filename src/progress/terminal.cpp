#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "progress/colour.h"
#include "progress/progress_line.h"

namespace quillmoor::progress {

Terminal stderr_terminal() {
  Terminal terminal;
  // Straight to the descriptor: nothing is buffered, so each frame leaves in one write.
  terminal.write = [](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // a failed frame is dropped; the transfer goes on
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  };
  terminal.size = []() -> std::optional<TerminalSize> {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
      return std::nullopt;
    return TerminalSize{size.ws_row, size.ws_col};
  };
  terminal.is_terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

bool colour_wanted(bool stdout_is_terminal, const std::function<const char*(const char*)>& env) {
  const char* force = env("CLICOLOR_FORCE");
  if (force && std::string_view(force) != "0") return true;
  const char* term = env("TERM");
  const char* clicolor = env("CLICOLOR");
  return stdout_is_terminal && env("NO_COLOR") == nullptr && term && std::string_view(term) != "dumb" &&
         (clicolor == nullptr || std::string_view(clicolor) != "0");
}

bool colour_enabled() {
  static const bool enabled =
      colour_wanted(::isatty(STDOUT_FILENO) == 1, [](const char* name) { return std::getenv(name); });
  return enabled;
}

}  // namespace quillmoor::progress
