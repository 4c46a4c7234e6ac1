#pragma once
// Where the body of a ranged answer goes in the local file: decided from plain facts, touching
// nothing, so that every rule can be read and tested in one place.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmoor::download {

// What tells one revision of the remote file from another: its size and, when the hub gives
// them, its ETag and Last-Modified values. Kept beside a local file while it is being filled.
struct Validators {
  std::uint64_t size = 0;
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  friend bool operator==(const Validators&, const Validators&) = default;
};

// The head of the size probe's answer, as the transfer reads it.
struct ProbeHead {
  unsigned status = 0;
  std::optional<std::uint64_t> length{};  // Content-Length, when it is a plain number
  bool ranges = false;                    // byte ranges declared
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
};

// What the size probe told about the remote file.
struct Remote {
  std::uint64_t size = 0;
  bool ranges = false;  // byte ranges declared
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  friend bool operator==(const Remote&, const Remote&) = default;
};

// The local file as the decision finds it.
struct Local {
  std::uint64_t length = 0;
  std::optional<Validators> record{};  // the revision its bytes came from, when one was kept
  friend bool operator==(const Local&, const Local&) = default;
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

// What becomes of the file when the body breaks off before the remote size or cannot be written.
enum class Unfinished {
  keep,       // the bytes written stay, the next run continues from the local length
  take_back,  // cut back to the bytes kept before the answer: the body had nothing to vouch for it
};

struct Placement {
  std::uint64_t first = 0;   // file position of the body's first byte
  bool append = false;       // opened for appending behind the bytes on disk
  std::uint64_t repeat = 0;  // leading body bytes that must equal those on disk, not replace them
  bool body = true;          // false: the answer carries no body to read
  bool start_over = false;   // the bytes on disk are no part of this revision: emptied before the body
  Unfinished unfinished = Unfinished::keep;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The size probe's answer read as the remote file's facts.
boost::system::result<Remote, Refusal> read_probe(const ProbeHead& head);

// The validators of the revision the probe saw, as they are recorded.
Validators validators_of(const Remote& remote);

// Whether a record and the probe describe two revisions of the file: another size; or two ETags
// that differ; or, with no ETag on either side, two Last-Modified values that differ.
bool another_revision(const Validators& record, const Remote& remote);

// Whether the local bytes cannot be continued and the file is fetched again from byte 0: it is
// longer than the remote file, or its record names another revision.
bool starts_over(const Remote& remote, const Local& local);

// The first byte to ask for: the local length, or 0 when the file starts over.
std::uint64_t range_from(const Remote& remote, const Local& local);

// Where the answer to a request from range_from() goes, or why it must not reach the file.
boost::system::result<Placement, Refusal> place(const Remote& remote, const Local& local, const AnswerHead& head);

}  // namespace quillmoor::download
