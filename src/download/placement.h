#pragma once
// Where the body of a ranged answer goes in the local file: decided from plain facts, touching
// nothing, so that every rule can be read and tested in one place.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "download/revision_record.h"

namespace quillmoor::download {

// The validator fields of an answer head, as sent.
struct SentValidators {
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
};

// The head of the size probe's answer, as the transfer reads it.
struct ProbeHead {
  unsigned status = 0;
  std::optional<std::uint64_t> length{};  // Content-Length, when it is a plain number
  bool ranges = false;                    // byte ranges declared
  SentValidators sent{};
};

// What the size probe told about the remote file.
struct Remote {
  Validators revision;  // the revision the probe saw, its size the remote size
  bool ranges = false;  // byte ranges declared
  friend bool operator==(const Remote&, const Remote&) = default;
};

// The local file as the decision finds it.
struct Local {
  std::uint64_t length = 0;
  Record record{};  // the revision its bytes came from
  friend bool operator==(const Local&, const Local&) = default;
};

// What the head of the ranged answer tells.
struct AnswerHead {
  unsigned status = 0;
  bool length_declared = false;              // a Content-Length field is present
  std::optional<std::uint64_t> length{};       // its value, when it is a plain number
  std::optional<std::uint64_t> range_first{};  // the first byte its Content-Range names
  std::optional<std::uint64_t> range_last{};   // the last one, when the Content-Range is well formed
  SentValidators sent{};
};

// Why an answer cannot stand for the file (every one is a network failure to the user).
enum class Refusal {
  status,    // not a success, or a success without the file
  size,      // the probe gave no size
  range,     // a partial answer from another byte than the one asked for
  length,    // a body length that is neither the missing part nor the range the answer names
  revision,  // a partial answer to continue the bytes on disk whose own validators name another revision
};

// What becomes of the file when the body breaks off before the remote size or cannot be written.
enum class Unfinished {
  keep,       // the bytes written stay, the next run continues from the local length
  take_back,  // cut back to the bytes kept before the answer: the body had nothing to vouch for it
};

struct Placement {
  std::uint64_t first = 0;   // file position of the body's first byte
  bool append = false;       // opened for appending behind the bytes on disk
  // Leading body bytes compared with those on disk rather than written over them. Where they
  // differ, the file starts over from this answer: emptied, the answer written from byte 0.
  std::uint64_t repeat = 0;
  bool body = true;          // false: the answer carries no body to read
  bool start_over = false;   // the bytes on disk are no part of this revision: emptied before the body
  Unfinished unfinished = Unfinished::keep;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The size probe's answer read as the remote file's facts.
boost::system::result<Remote, Refusal> read_probe(const ProbeHead& head);

// Whether the local bytes cannot be continued and the file is fetched again from byte 0: it is
// longer than the remote file, or its record names another revision or cannot be read.
bool starts_over(const Remote& remote, const Local& local);

// The first byte to ask for: the local length, or 0 when the file starts over.
std::uint64_t range_from(const Remote& remote, const Local& local);

// The revision the ranged answer's bytes belong to, as it is recorded for the file. An answer
// written from byte 0 (a whole-file answer, or a partial one into a file that keeps nothing) is
// its own, named by its validators when it sends any; one that continues the bytes on disk is
// theirs, the probe's.
Validators answer_revision(const Remote& remote, const Local& local, const AnswerHead& head);

// Where the answer to a request from range_from() goes, or why it must not reach the file.
boost::system::result<Placement, Refusal> place(const Remote& remote, const Local& local, const AnswerHead& head);

}  // namespace quillmoor::download
