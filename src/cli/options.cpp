/*
 * Keeps the options in one constant table and finds them by id, long name or short letter. Lookup
 * by id is plain indexing, so row order must follow Opt. The references and pointers handed out
 * lead into the table itself and stay valid for the whole run.
 */
#include "cli/options.h"

#include <algorithm>

namespace quillmoor::cli {
namespace {

// In display order, and indexed by Opt.
constexpr Option kOptions[] = {
    {Opt::m, "m", 0, "M", "模型地址，例如： https://" QUILLMOOR_HUB_HOST "/models/01-ai/Yi-6B"},
    {Opt::o, "o", 0, "O", "保存目录，例如： ./"},
    {Opt::v, "v", 0, "", ""},
    {Opt::help, "help", 'h', "", "Print help"},
    {Opt::version, "version", 'V', "", "Print version"},
};

constexpr bool indexed_by_id() {
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
  }
  return true;
}
// Checks the rows that exist, so a value appended to Opt needs its own row too.
static_assert(indexed_by_id());

}  // namespace

std::span<const Option> options() { return kOptions; }

const Option& option(Opt id) { return kOptions[static_cast<std::size_t>(id)]; }

const Option* find_long(std::string_view name) {
  const auto* it = std::find_if(std::begin(kOptions), std::end(kOptions),
                                [&](const Option& o) { return o.long_name == name; });
  return it == std::end(kOptions) ? nullptr : it;
}

const Option* find_short(char name) {
  const auto* it = std::find_if(std::begin(kOptions), std::end(kOptions),
                                [&](const Option& o) { return o.short_name != 0 && o.short_name == name; });
  return it == std::end(kOptions) ? nullptr : it;
}

}  // namespace quillmoor::cli
