/*
 * Scores an unknown name against each long option by Jaro similarity and offers the best match, if
 * it is close enough.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/options.h"
#include "text/utf8.h"

namespace quillmoor::cli {

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = text::code_points(a_text), b = text::code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Clamped at 0 because the unsigned subtraction would wrap.
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t out_of_order = 0;
  // Pairs the matched characters of both texts in order. Each match marked one position on either
  // side, so j finds a partner for every marked i and stays in range.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(out_of_order) / 2.0;
  // For "hepl" against "help" the window is 1, all 4 characters match and 2 are out of order, so t
  // is 1 and the score (1 + 1 + 3/4) / 3, about 0.917.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::optional<std::string_view> suggest_long(std::string_view name) {
  std::optional<std::string_view> best;
  double best_score = 0.7;
  // In display order, so that a tie goes to the later name.
  for (const Option& candidate : options()) {
    const double score = jaro(name, candidate.long_name);
    if (score > 0.7 && score >= best_score) {
      best = candidate.long_name;
      best_score = score;
    }
  }
  return best;
}

}  // namespace quillmoor::cli
