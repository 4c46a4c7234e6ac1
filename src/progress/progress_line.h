#pragma once
// The self-updating progress line of one transfer, and the terminal it is drawn on.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmoor::progress {

struct TerminalSize {
  std::uint16_t rows;
  std::uint16_t columns;
};

// Why the terminal's size could not be read: the system's error.
using Error = boost::system::error_code;

// Where frames go, and what the terminal is; the default is standard error.
struct Terminal {
  std::function<void(std::string_view)> write;                       // one block per frame, then flush
  std::function<boost::system::result<TerminalSize, Error>()> size;  // read afresh per frame
  bool is_terminal = false;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Standard error: unbuffered writes to fd 2, its window size, whether it is a terminal.
Terminal stderr_terminal();

// Whether the bar is coloured; decided once per process from standard output and the environment.
bool colour_enabled();

// The self-updating progress line of one transfer, drawn on a terminal in place.
class ProgressLine {
 public:
  // Draws on standard error with the steady clock; colour as colour_enabled() decides.
  explicit ProgressLine(std::uint64_t length);
  // Draws on `terminal`, reads time from `clock`; `colour` fixed for this line.
  ProgressLine(std::uint64_t length, Terminal terminal, Clock clock, bool colour);
  // A line still in progress is cleared from the screen; a finished one stays.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Parses the template ("{prefix} {bar:60.cyan/blue} ..."); draws nothing.
  void set_style(std::string_view template_text);
  // Sets the text of {prefix} and draws the first frame.
  void set_prefix(std::string prefix);
  // Advances the position by n bytes; redraws when the update and frame gates allow.
  void inc(std::uint64_t n);
  // Sets the position to the length and draws the final frame, which stays on screen.
  void finish_with_message(std::string message);
  // Bytes advanced so far (the length once finished or dropped).
  std::uint64_t position() const;

 private:
  void update(std::chrono::steady_clock::time_point now);
  void draw(std::chrono::steady_clock::time_point now, bool clearing);

  std::uint64_t length_;
  std::atomic<std::uint64_t> position_{0};
  Clock clock_;
  std::chrono::steady_clock::time_point created_;
  // Update gate: read and written before the lock is taken.
  std::atomic<std::uint64_t> update_tokens_{10};
  std::atomic<std::int64_t> update_mark_ns_{0};
  struct State;  // template, estimator, frame gate and drawing state
  std::mutex mutex_;
  std::unique_ptr<State> state_;  // guarded by mutex_
};

}  // namespace quillmoor::progress
