#include "os/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillmoor::os {

void fatal(std::string_view words, std::string_view cause) {
  // Status lines already written must reach their reader before the diagnostic. All output goes
  // through stdio: <iostream> stays out, its stream set-up would run in every process, --version
  // included.
  std::fflush(nullptr);
  std::string line(words);
  if (!cause.empty()) line.append(": ").append(cause);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // No exit handlers or static destructors: runtime threads may still be running.
  std::_Exit(101);
}

}  // namespace quillmoor::os
