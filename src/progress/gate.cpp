#include "progress/gate.h"

#include <algorithm>

namespace quillmoor::progress {
namespace {

// Grants when a token is left or an interval has passed since the mark; refills by whole intervals
// and keeps the unused part of the current one in the mark.
bool take(Gate& gate, std::int64_t now_ns, std::uint64_t d, std::uint64_t interval, std::uint64_t burst) {
  if (gate.tokens == 0 && d < interval) return false;
  gate.tokens = std::min(burst, gate.tokens + d / interval - 1);
  gate.mark_ns = now_ns - static_cast<std::int64_t>(d % interval);
  return true;
}

}  // namespace

bool take_update(Gate& gate, std::int64_t elapsed_ns) {
  if (elapsed_ns < 0) return false;
  std::uint64_t d = elapsed_ns > gate.mark_ns ? static_cast<std::uint64_t>(elapsed_ns - gate.mark_ns) : 0;
  return take(gate, elapsed_ns, d, update_interval_ns, update_burst);
}

bool take_frame(Gate& gate, std::int64_t elapsed_ns) {
  if (elapsed_ns < gate.mark_ns) return false;
  return take(gate, elapsed_ns, static_cast<std::uint64_t>(elapsed_ns - gate.mark_ns), frame_interval_ns,
              frame_burst);
}

}  // namespace quillmoor::progress
