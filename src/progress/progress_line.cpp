/*
 * Tracks the position of one transfer and redraws its line on a terminal, at a limited pace. An
 * advance adds to an atomic counter and passes a cheap gate before taking the lock; behind it, the
 * update feeds the rate estimator, passes a second gate and draws. Drawing gathers the values,
 * renders them through the style and wraps the text in the bytes that erase the previous frame.
 * Finishing and destruction skip both gates, so the last frame or the clearing is not held back by
 * earlier redraws.
 */
#include "progress/progress_line.h"

#include <utility>

#include "progress/fields.h"
#include "progress/frame.h"
#include "progress/gate.h"
#include "progress/rate.h"
#include "progress/line_style.h"

namespace quillmoor::progress {

struct ProgressLine::State {
  enum class Status { in_progress, finished_shown, finished_cleared };

  Terminal terminal;
  std::optional<bool> colour;  // empty: the process-wide decision, taken at the first frame
  Style style;
  std::string prefix;
  std::string message;
  Status status = Status::in_progress;
  RateEstimator estimator;
  // Starts with a full burst and its mark at 0, the moment of creation, because gate times are
  // measured from created_.
  Gate frame_gate{frame_burst, 0};
  unsigned rows = 0;  // terminal rows the previous frame occupies
};

namespace {

std::int64_t nanoseconds_between(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

constexpr TerminalSize fallback_size{24, 80};

}  // namespace

ProgressLine::ProgressLine(std::uint64_t length)
    : ProgressLine(length, stderr_terminal(), [] { return std::chrono::steady_clock::now(); }, false) {
  // The delegated constructor has stored false, so it is emptied again to leave the choice to
  // draw.
  state_->colour.reset();
}

// created_ calls clock_, which works because the class declares clock_ first and members are
// initialised in declaration order.
ProgressLine::ProgressLine(std::uint64_t length, Terminal terminal, Clock clock, bool colour)
    : length_(length), clock_(std::move(clock)), created_(clock_()), state_(std::make_unique<State>()) {
  state_->terminal = std::move(terminal);
  state_->colour = colour;
  state_->estimator = make_estimator(created_);
}

ProgressLine::~ProgressLine() {
  std::lock_guard lock(mutex_);
  if (state_->status != State::Status::in_progress) return;
  position_.store(length_);
  state_->status = State::Status::finished_cleared;
  draw(clock_(), true);
}

void ProgressLine::set_style(std::string_view template_text) {
  std::lock_guard lock(mutex_);
  state_->style = parse_style(template_text);
}

void ProgressLine::set_prefix(std::string prefix) {
  auto now = clock_();
  {
    // The inner scope releases the lock before update, which takes the same non-recursive mutex
    // and would otherwise deadlock.
    std::lock_guard lock(mutex_);
    state_->prefix = std::move(prefix);
  }
  update(now);
}

void ProgressLine::inc(std::uint64_t n) {
  // Counted before the gate, so bytes from a refused call still show up in the next update that
  // gets through.
  position_.fetch_add(n, std::memory_order_relaxed);
  auto now = clock_();
  Gate gate{update_tokens_.load(std::memory_order_relaxed), update_mark_ns_.load(std::memory_order_relaxed)};
  // A refusal stores nothing back, so waiting time keeps building up from the old mark. Ten calls
  // within the first millisecond use up the tokens, and an eleventh at 0.5 ms returns here.
  if (!take_update(gate, nanoseconds_between(created_, now))) return;
  update_tokens_.store(gate.tokens, std::memory_order_relaxed);
  update_mark_ns_.store(gate.mark_ns, std::memory_order_relaxed);
  update(now);
}

void ProgressLine::finish_with_message(std::string message) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  position_.store(length_);
  state_->message = std::move(message);
  // Set before drawing, because draw picks the lifetime average by this status and the destructor
  // uses it to leave the line on screen.
  state_->status = State::Status::finished_shown;
  draw(now, false);
}

std::uint64_t ProgressLine::position() const { return position_.load(std::memory_order_relaxed); }

void ProgressLine::update(Instant now) {
  std::lock_guard lock(mutex_);
  // Sampled ahead of both checks, so the estimate keeps learning from updates that draw no frame.
  sample(state_->estimator, position_.load(std::memory_order_relaxed), now);
  if (!state_->terminal.is_terminal) return;
  if (!take_frame(state_->frame_gate, nanoseconds_between(created_, now))) return;
  draw(now, false);
}

// Called with the lock held.
void ProgressLine::draw(Instant now, bool clearing) {
  State& s = *state_;
  if (!s.terminal.is_terminal) return;
  std::optional<std::string> text;
  if (!clearing) {
    Fields fields;
    fields.prefix = s.prefix;
    fields.message = s.message;
    fields.position = position_.load(std::memory_order_relaxed);
    fields.length = length_;
    if (s.status == State::Status::in_progress) {
      fields.rate = estimated_rate(s.estimator, now);
      if (fields.rate > 0) {
        // A position past the length counts as nothing remaining, where the unsigned subtraction
        // would wrap. With 1000 bytes left at 100 per second, eta becomes 10 s; with no rate yet
        // it stays 0.
        std::uint64_t remaining = length_ > fields.position ? length_ - fields.position : 0;
        fields.eta = seconds_to_duration(static_cast<double>(remaining) / fields.rate);
      }
    } else {
      // The average over the line's life, bytes already on disk included.
      fields.rate = static_cast<double>(length_) / seconds_between(created_, now);
    }
    if (!s.colour) s.colour = colour_enabled();
    text = render_line(s.style, fields, *s.colour);
  }
  TerminalSize size = fallback_size;
  // compose_frame divides by the column count, so a failed query or a zero dimension keeps the
  // fallback size.
  if (s.terminal.size) {
    // Some terminals answer the query with zeros rather than fail it.
    if (auto reported = s.terminal.size(); reported && reported->rows && reported->columns) size = *reported;
  }
  Frame frame = compose_frame(s.rows, text, size);
  // The next frame erases exactly this many rows, so the count must follow each composed frame,
  // including 0 after clearing or when the text is too tall to show.
  s.rows = frame.rows;
  if (!frame.bytes.empty() && s.terminal.write) s.terminal.write(frame.bytes);
}

}  // namespace quillmoor::progress
