#pragma once
// Where the body of a ranged answer goes in the local file: decided from plain facts, touching
// nothing, so that every rule can be read and tested in one place.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>

namespace quillmoor::download {

// What the size probe told about the remote file.
struct Remote {
  std::uint64_t size = 0;
  bool ranges = false;  // byte ranges declared
  friend bool operator==(const Remote&, const Remote&) = default;
};

// What the head of the ranged answer tells.
struct AnswerHead {
  unsigned status = 0;
  bool length_declared = false;              // a Content-Length field is present
  std::optional<std::uint64_t> length{};       // its value, when it is a plain number
  std::optional<std::uint64_t> range_first{};  // the first byte its Content-Range names
  std::optional<std::uint64_t> range_last{};   // the last one, when the Content-Range is well formed
};

// Why an answer cannot stand for the file (every one is a network failure to the user).
enum class Refusal {
  status,  // not a success, or a success without the file
  size,    // the probe gave no size
  range,   // a partial answer from another byte than the one asked for
  length,  // a body length that is neither the missing part nor the range the answer names
};

// What becomes of the file when the body does not end at the remote size.
enum class Unfinished {
  keep,         // the bytes written stay, the next run continues from the local length
  take_back,    // cut back to the local length: the body had nothing to vouch for it
  cut_at_body,  // cut where the body ended: what stood behind belongs to another version
};

struct Placement {
  std::uint64_t first = 0;       // file position of the body's first byte
  bool append = false;           // opened for appending behind the bytes on disk
  std::uint64_t repeat = 0;      // leading body bytes that must equal those on disk, not replace them
  bool body = true;              // false: the answer carries no body to read
  bool cut_when_complete = false;  // a complete body ends the file: a longer old tail is cut off
  Unfinished unfinished = Unfinished::keep;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The size probe's answer read as the remote file's facts.
boost::system::result<Remote, Refusal> read_probe(unsigned status, std::optional<std::uint64_t> length,
                                                  bool ranges);

// The first byte to ask for: the local length, or 0 when the local file is longer than the remote
// one (it is then no partial copy and is fetched again whole).
std::uint64_t range_from(const Remote& remote, std::uint64_t local_length);

// Where the answer to a request from range_from() goes, or why it must not reach the file.
boost::system::result<Placement, Refusal> place(const Remote& remote, std::uint64_t local_length,
                                                const AnswerHead& head);

}  // namespace quillmoor::download
