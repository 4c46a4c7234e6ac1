#include "os/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/directory.h"

namespace quillmoor::os {
namespace {

const std::vector<MadeDirectory>* taken_back = nullptr;

}  // namespace

void remove_on_fatal_stop(const std::vector<MadeDirectory>* made) { taken_back = made; }

void fatal(std::string_view words, std::string_view cause) {
  if (taken_back != nullptr) remove_if_empty(*taken_back);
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
